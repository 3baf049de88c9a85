#pragma once
// The test device's media side on libwebrtc: a headless Chromium page whose RTCPeerConnection
// offers the three data channels and one canvas stream of a moving picture per monitor, H.264
// first. The browser is driven over its DevTools pipe; the page relays its offer, candidates,
// channel messages and sender statistics back through a binding.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vostel/runtime/error.hpp"
#include "vostel/test/device_media.hpp"

namespace vostel::test {

class ChromiumMedia {
public:
  static Result<std::unique_ptr<ChromiumMedia>> start(const DeviceMediaConfig& config, DeviceCallbacks callbacks);
  ~ChromiumMedia();
  ChromiumMedia(const ChromiumMedia&) = delete;
  ChromiumMedia& operator=(const ChromiumMedia&) = delete;

  void set_answer(const std::string& sdp);
  void add_candidate(std::uint32_t mline_index, const std::string& candidate);
  bool wait_open(std::chrono::milliseconds timeout);
  Status send(std::string_view label, std::span<const std::uint8_t> bytes, bool binary);
  std::uint64_t buffered_amount(std::string_view label);
  void set_buffered_amount_low_threshold(std::string_view label, std::uint64_t bytes);
  void close_channel(std::string_view label);
  std::optional<std::chrono::steady_clock::time_point> wait_viewer_gone(std::chrono::milliseconds timeout);
  std::uint64_t nacks_received() const;
  void stop();
  bool close_peer();

  struct State;

private:
  explicit ChromiumMedia(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vostel::test
