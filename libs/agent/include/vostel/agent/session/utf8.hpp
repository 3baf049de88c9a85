#pragma once
// The runtime's UTF-8 helpers under the name viewer-core's attempt code still uses.

#include "vostel/runtime/utf8.hpp"

namespace vostel::agent::session {

namespace utf8 = vostel::utf8;

}  // namespace vostel::agent::session
