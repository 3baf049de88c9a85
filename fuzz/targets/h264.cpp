// The H.264 depacketiser over an arbitrary sequence of RTP payloads, and the RTP header and
// Annex-B readers. Each piece of input is a sequence number and a length-prefixed payload.
// Invariants: every unit handed on starts with a start code; a rebuilt fragmented unit stays
// under the size bound; split units lie inside what was split and start with a start code.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "vostel/agent/rtc/decode.hpp"
#include "vostel/agent/rtc/h264.hpp"

namespace rtc = vostel::agent::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vostel::fuzz::check;
  vostel::fuzz::Input in(data, size);
  rtc::H264Depacketizer depacketizer;
  for (int n = 0; n < 256 && !in.empty(); ++n) {
    const std::uint16_t sequence = in.u16();
    const auto payload = in.piece();

    if (auto rtp = rtc::parse_rtp(payload)) {
      check(rtp->payload.empty() || (rtp->payload.data() >= payload.data() &&
                                     rtp->payload.data() + rtp->payload.size() <= payload.data() + payload.size()),
            "RTP payload inside the packet");
    }

    auto units = depacketizer.push(payload, sequence);
    if (!units) continue;
    check(units->size() > 4 && (*units)[0] == 0 && (*units)[1] == 0 && (*units)[2] == 0 && (*units)[3] == 1,
          "units start with a start code");
    check(units->size() <= rtc::H264Depacketizer::max_nal_size + 4 || units->size() <= payload.size() + 4 * payload.size(),
          "rebuilt units are bounded");
    const auto* begin = units->data();
    const auto* end = begin + units->size();
    for (auto unit : rtc::split_annex_b(*units)) {
      check(unit.data() >= begin && unit.data() + unit.size() <= end, "split unit inside the input");
      check(unit.size() >= 3 && unit[0] == 0 && unit[1] == 0, "split unit keeps its start code");
    }
  }
  return 0;
}
