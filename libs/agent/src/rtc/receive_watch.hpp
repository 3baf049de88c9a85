#pragma once
// When the device last sent anything. Every packet from the device (DTLS, SRTP, SRTCP)
// passes nicesrc; STUN stays inside the ICE agent, so a device whose media stopped is seen
// as silent even while ICE keepalives still pass.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vostel::agent::rtc {

class ReceiveWatch {
public:
  explicit ReceiveWatch(std::chrono::milliseconds limit) : limit_(limit) {}

  bool enabled() const { return limit_.count() > 0; }
  std::chrono::milliseconds limit() const { return limit_; }

  // Starts watching the packets webrtcbin receives; once only, and only when enabled.
  void arm(GstElement* webrtcbin);

  // True once armed and nothing has arrived for the limit.
  bool silent() const;

  // What the packet probes mark their calls on (see callback_order.hpp).
  const void* callback_key() const { return &last_received_ns_; }

private:
  const std::chrono::milliseconds limit_;
  // Time of the last packet from the device, once armed.
  std::atomic<std::int64_t> last_received_ns_{0};
  std::atomic<bool> armed_{false};
};

}  // namespace vostel::agent::rtc
