// The authentication challenge reader and the fixed-length base64 field readers on arbitrary
// JSON values.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "vostel/crypto/auth.hpp"
#include "vostel/runtime/json.hpp"

namespace c = vostel::crypto;

// Discards a successful result but formats an error, so that the fuzzer exercises the error text
// as well.
template <class R>
static void consume(const R& result) {
  if (!result) (void)result.error().to_string();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = vostel::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  // The readers below take a parsed value, so input that is not JSON ends here.
  if (!d) return 0;
  auto challenge = c::read_auth_challenge(*d);
  if (challenge) {
    vostel::fuzz::check(c::credential_kind_from_name(c::credential_kind_name(challenge->kind)) == challenge->kind,
                        "kind names read back");
  } else {
    (void)challenge.error().to_string();
  }
  // Every reader gets the same value, whether or not it was a valid challenge.
  consume(c::read_kdf_params(*d));
  consume(c::read_credential_kind(*d));
  consume(c::read_b64_16(*d));
  consume(c::read_b64_16_value(*d));
  consume(c::read_b64_32(*d));
  consume(c::read_b64_64(*d));
  return 0;
}
