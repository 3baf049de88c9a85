/*
 * Initialises OpenSSL explicitly, without registering its cleanup to run at exit.
 */
#include "vostel/runtime/openssl.hpp"

#include <openssl/crypto.h>

namespace vostel::rt {

void init_openssl() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace vostel::rt
