// The video task's receiver (depacketiser + OpenH264 + colour conversion) on an arbitrary
// sequence of RTP payloads or whole RTP packets. Invariant: a picture handed on has the size
// its RGBA buffer says, within the side limit.
//
// One receiver serves the whole run: creating an OpenH264 decoder under AddressSanitizer costs
// about 50 ms, which would leave a handful of inputs a second. Decoder state therefore carries
// over between inputs; a crash that does not reproduce alone needs the inputs run before it
// (run the target over the corpus folder).
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "vostel/agent/rtc/decode.hpp"
#include "vostel/runtime/log.hpp"

namespace rtc = vostel::agent::rtc;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Lines are still formatted (peer text goes through the escaping) but not written.
  vostel::log::set_sink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vostel::fuzz::check;
  vostel::fuzz::Input in(data, size);
  static rtc::VideoReceiver receiver("vostel-fuzz");
  check(receiver.has_decoder(), "decoder created");
  for (int n = 0; n < 64 && !in.empty(); ++n) {
    const std::uint8_t how = in.byte();
    const std::uint16_t sequence = in.u16();
    const auto bytes = in.piece();
    auto out = (how & 1) ? receiver.on_packet(bytes) : receiver.on_payload(bytes, sequence);
    if (out.frame) {
      check(out.frame->width > 0 && out.frame->height > 0, "picture not empty");
      check(out.frame->width <= rtc::max_picture_side && out.frame->height <= rtc::max_picture_side, "side limit");
      check(out.frame->rgba.size() == std::size_t{out.frame->width} * out.frame->height * 4, "RGBA size");
      check(out.frame->monitor == "fuzz", "monitor name");
    }
  }
  return 0;
}
