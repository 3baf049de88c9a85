// Device ids as typed by a user or sent by a peer. Invariant: an accepted id is nine digits
// whose text form reads back to the same id.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.hpp"
#include "vostel/crypto/identity.hpp"
#include "vostel/signaling/ids.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vostel::fuzz::check;
  namespace c = vostel::crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = c::parse_device_id(text);
  if (id) {
    for (auto d : id->digits) check(d <= 9, "digits are decimal");
    const std::string s = c::device_id_to_string(*id);
    check(s.size() == 9, "nine characters");
    auto again = c::parse_device_id(s);
    check(again && *again == *id, "text form reads back");
    auto spaced = c::parse_device_id(vostel::signaling::format_device_id(s));
    check(spaced && *spaced == *id, "display form reads back");
  } else {
    (void)vostel::Error(id.error()).to_string();
  }
  (void)vostel::signaling::format_device_id(text);
  return 0;
}
