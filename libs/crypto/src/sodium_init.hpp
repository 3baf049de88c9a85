#pragma once

namespace vostel::crypto::detail {

// Initialises libsodium once; the process cannot go on without it.
void ensure_sodium();

}  // namespace vostel::crypto::detail
