/*
 * Runs sodium_init once through a thread-safe local static and aborts on failure; later calls
 * return at once.
 */
#include "sodium_init.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace vostel::crypto::detail {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium no pudo inicializarse\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace vostel::crypto::detail
