#pragma once

namespace vostel::rt {

// OpenSSL frees every thread's state from an exit handler, while the threads of GStreamer's
// DTLS and ICE elements may still be ending and freeing their own: at exit the same block was
// freed twice. The process's memory goes at exit anyway, so OpenSSL is told to skip that
// clean-up. It only counts before OpenSSL's first use: call it before creating a TLS context or
// starting GStreamer (the blocking pool calls it before it starts).
void init_openssl();

}  // namespace vostel::rt
