// The envelope reader on arbitrary text, then every payload reader on the envelope it gives.
// Invariant: an accepted envelope writes to a text that reads back to the same envelope.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.hpp"
#include "vostel/signaling/envelope.hpp"
#include "vostel/signaling/messages.hpp"

namespace sig = vostel::signaling;

template <class R>
static void consume(const R& result) {
  if (!result) (void)result.error().to_string();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vostel::fuzz::check;
  auto envelope = sig::deserialize_envelope(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!envelope) {
    (void)envelope.error().to_string();
    return 0;
  }
  const std::string written = sig::serialize_envelope(*envelope);
  auto again = sig::deserialize_envelope(written);
  check(again.has_value(), "written envelope reads back");
  // The writer puts each key once: which keys the text repeated is not in what it writes.
  sig::Envelope expected = *envelope;
  expected.d_repeated_keys.clear();
  check(*again == expected, "written envelope reads back the same");

  consume(sig::deserialize_server_hello(envelope->d));
  consume(sig::deserialize_register_ok(envelope->d));
  consume(sig::deserialize_connect_response(*envelope));
  consume(sig::deserialize_sdp(*envelope));
  consume(sig::deserialize_ice_candidate(*envelope));
  consume(sig::deserialize_error_payload(*envelope));
  consume(sig::deserialize_wol_result(*envelope));
  return 0;
}
