/*
 * Rebuilds H.264 NAL units from RTP payloads and returns them with a four-byte start code before
 * each. Single units and aggregates are answered from the one payload, while a fragmented unit
 * gathers in `fragment_` across calls and comes out with the payload that carries its end bit.
 * Fragments must arrive in sequence order, since a gap drops the unit being built.
 */
#include "vostel/agent/rtc/h264.hpp"

namespace vostel::agent::rtc {
namespace {

constexpr std::uint8_t start_code[] = {0, 0, 0, 1};
constexpr std::uint8_t type_stap_a = 24;
constexpr std::uint8_t type_fu_a = 28;
constexpr std::size_t start_code_size = sizeof start_code;

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

void H264Depacketizer::discard() {
  fragment_.clear();
  last_sequence_.reset();
}

std::optional<std::vector<std::uint8_t>> H264Depacketizer::push(std::span<const std::uint8_t> payload,
                                                                std::uint16_t sequence) {
  if (payload.empty()) return std::nullopt;
  const std::uint8_t type = payload[0] & 0x1F;

  if (type >= 1 && type <= 23) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + start_code_size);
    append(out, start_code);
    append(out, payload);
    return out;
  }

  if (type == type_stap_a) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + 16);
    std::size_t pos = 1;
    while (pos + 2 <= payload.size()) {
      // The size is big-endian: bytes 0x01 0x02 give 258.
      const std::size_t size = std::size_t{payload[pos]} << 8 | payload[pos + 1];
      // A zero or overrunning size stops the walk, but the units already copied are still
      // returned.
      if (size == 0 || pos + 2 + size > payload.size()) break;
      append(out, start_code);
      append(out, payload.subspan(pos + 2, size));
      pos += 2 + size;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  // A lone indicator byte is refused here, so reading payload[1] and subspan(2) below stays in
  // bounds.
  if (type != type_fu_a || payload.size() == 1) return std::nullopt;

  const std::uint8_t header = payload[1];
  const auto data = payload.subspan(2);
  if (header & 0x80) {
    discard();
    if (data.size() + 1 > max_nal_size) return std::nullopt;
    fragment_.reserve(start_code_size + 1 + data.size());
    append(fragment_, start_code);
    // The unit's own header is rebuilt from the indicator's top three bits and the fragment
    // header's type: 0x7C and 0x85 give 0x65.
    fragment_.push_back(static_cast<std::uint8_t>((payload[0] & 0xE0) | (header & 0x1F)));
    append(fragment_, data);
  } else {
    if (fragment_.empty()) return std::nullopt;
    // The cast makes the count wrap, so 0 correctly follows 65535.
    if (last_sequence_ && sequence != static_cast<std::uint16_t>(*last_sequence_ + 1)) {
      discard();
      return std::nullopt;
    }
    if (fragment_.size() - start_code_size + data.size() > max_nal_size) {
      discard();
      return std::nullopt;
    }
    append(fragment_, data);
  }
  last_sequence_ = sequence;

  if (!(header & 0x40)) return std::nullopt;
  std::vector<std::uint8_t> out = std::move(fragment_);
  // A moved-from vector has no guaranteed content; clearing it keeps "empty" meaning that no unit
  // is open.
  discard();
  return out;
}

}  // namespace vostel::agent::rtc
