/*
 * Initializes OpenSSL without its atexit cleanup; it must run before any other OpenSSL use, since
 * the first initialization decides this.
 */
#include "vostel/signaling/openssl_init.hpp"

#include <openssl/crypto.h>

namespace vostel::signaling {

void init_openssl() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace vostel::signaling
