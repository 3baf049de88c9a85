#pragma once
// Rebuilds H.264 NAL units from RTP payloads (RFC 6184, packetization mode 1) as Annex-B.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vostel::agent::rtc {

class H264Depacketizer {
public:
  // Largest NAL unit rebuilt from FU-A fragments; a longer one is dropped whole, so a
  // stream of continuation fragments without an end bit cannot grow memory without bound.
  static constexpr std::size_t max_nal_size = 8 * 1024 * 1024;

  // Takes one RTP payload and its sequence number; returns one or more complete NAL
  // units, each behind the start code 00 00 00 01, or nothing. Never fails: what it
  // cannot use it drops.
  std::optional<std::vector<std::uint8_t>> push(std::span<const std::uint8_t> payload, std::uint16_t sequence);

private:
  void discard();

  std::vector<std::uint8_t> fragment_;  // open FU-A unit, start code included
  std::optional<std::uint16_t> last_sequence_;
};

}  // namespace vostel::agent::rtc
