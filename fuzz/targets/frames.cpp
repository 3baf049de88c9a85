// open_frame on arbitrary bytes for a fixed key, mixed with frames sealed by the matching
// sealer (some altered on the way). Invariants: a refused frame leaves the opener as it was;
// an altered frame is refused; a frame sealed while both ends are in step opens to what was
// sealed. Epochs are four frames long so that rekeying is reached.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "vostel/crypto/frames.hpp"

namespace c = vostel::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vostel::fuzz::check;
  vostel::fuzz::Input in(data, size);
  std::array<std::uint8_t, 32> root_bytes;
  root_bytes.fill(0x5a);
  const c::Key32 root(root_bytes);
  constexpr std::uint64_t epoch_length = 4;
  c::FrameSealer sealer(c::host_to_viewer, root, c::ChannelId::Bulk, epoch_length);
  c::FrameOpener opener(c::host_to_viewer, root, c::ChannelId::Bulk, epoch_length);
  bool in_step = true;

  for (int op = 0; op < 64 && !in.empty(); ++op) {
    const std::uint8_t code = in.byte();
    const auto epoch = opener.epoch();
    const auto counter = opener.counter();
    if (code % 4 == 0) {
      auto opened = c::open_frame(opener, in.piece());
      if (!opened) {
        check(opener.epoch() == epoch && opener.counter() == counter, "refusal leaves the opener");
        (void)vostel::Error(opened.error()).to_string();
      } else {
        in_step = false;  // only reachable by replaying a sealed frame's bytes
      }
      continue;
    }
    const auto kind = static_cast<c::FrameKind>(code / 4 % 3);
    const auto payload = in.piece();
    auto sealed = c::seal_frame(sealer, kind, payload);
    if (!sealed) continue;
    check(sealed->size() == payload.size() + c::frame_overhead, "sealed size");
    switch (code % 4) {
      case 1: {  // delivered as sealed
        auto opened = c::open_frame(opener, *sealed);
        if (in_step) check(opened.has_value(), "a frame in step opens");
        if (opened) {
          check(opened->kind == kind && opened->wire_kind == static_cast<std::uint8_t>(kind) + 1, "kind survives");
          check(std::equal(opened->payload.begin(), opened->payload.end(), payload.begin(), payload.end()),
                "payload survives");
          in_step = true;
        }
        break;
      }
      case 2: {  // altered on the way: one byte flipped
        const std::size_t at = in.u16() % sealed->size();
        const std::uint8_t flip = in.byte() | 1;
        (*sealed)[at] ^= flip;
        auto opened = c::open_frame(opener, *sealed);
        check(!opened.has_value(), "an altered frame is refused");
        check(opener.epoch() == epoch && opener.counter() == counter, "refusal leaves the opener");
        in_step = false;
        break;
      }
      case 3:  // lost on the way
        in_step = false;
        break;
    }
  }
  return 0;
}
