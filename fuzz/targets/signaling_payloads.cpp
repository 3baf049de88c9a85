// Each signaling payload reader on an arbitrary "d": the first byte picks the reader, the rest
// is the JSON text of the payload.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "vostel/runtime/json.hpp"
#include "vostel/signaling/envelope.hpp"
#include "vostel/signaling/messages.hpp"

namespace sig = vostel::signaling;

// Building the error's text on refusal runs the formatting code too; an accepted value is dropped
// unchecked.
template <class R>
static void consume(const R& result) {
  if (!result) (void)result.error().to_string();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vostel::fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  auto d = vostel::json::parse(vostel::fuzz::Input::text(in.rest()));
  // Text that is not JSON ends the run here, since the readers take a parsed tree and `*d` needs a
  // value.
  if (!d) return 0;
  sig::Envelope envelope;
  // Fixed `t` and `id` leave `d` as the only part the input varies.
  envelope.t = "x";
  envelope.id = "m_0123456789";
  envelope.d = std::move(*d);
  // The remainder maps every byte to a case: 9 % 7 = 2 picks the connect response. Cases 0 and 1
  // see only `d`, the rest the whole envelope.
  switch (which % 7) {
    case 0: consume(sig::deserialize_server_hello(envelope.d)); break;
    case 1: consume(sig::deserialize_register_ok(envelope.d)); break;
    case 2: consume(sig::deserialize_connect_response(envelope)); break;
    case 3: consume(sig::deserialize_sdp(envelope)); break;
    case 4: consume(sig::deserialize_ice_candidate(envelope)); break;
    case 5: consume(sig::deserialize_error_payload(envelope)); break;
    case 6: consume(sig::deserialize_wol_result(envelope)); break;
  }
  return 0;
}
