#pragma once
// One data channel of webrtcbin behind the DataChannel interface.
//
// webrtcbin emits every received message on its one "pc" thread and queues behind it
// without bound (measured: blocking in on-message-data, or in a probe on sctpdec's source
// pads, leaves the device sending at full speed while webrtcbin's or sctpdec's own queue
// grows), so waiting there bounds nothing and stalls every other event of the connection.
// Received messages therefore count against a hard per-connection budget instead; a
// channel that overruns it is closed with an error.

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <memory>
#include <vector>

#include "rtc/inbox.hpp"
#include "vostel/agent/rtc/peer.hpp"

namespace vostel::agent::rtc {

struct ChannelShared {
  explicit ChannelShared(std::shared_ptr<ReceiveBudget> budget) : events(std::move(budget)) {}
  Inbox<DataChannelEvent> events;
  std::atomic<bool> open_reported{false};
  std::atomic<bool> overrun{false};
};

// The channel's reader sees Closed, then the end of its events.
void report_closed(const std::shared_ptr<ChannelShared>& channel);

class GstDataChannel final : public DataChannel {
public:
  GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<ReceiveBudget> budget);
  ~GstDataChannel() override;

  // What teardown ends; the channel's signal handlers keep it alive as long as they may fire.
  std::weak_ptr<ChannelShared> shared() const { return shared_; }

  Result<std::string> label() const override;
  rt::Task<std::optional<DataChannelEvent>> next_event() override;
  Status send(std::span<const std::uint8_t> bytes) override;
  Status send_text(std::string_view text) override;
  std::uint64_t buffered_amount() const override;
  void set_buffered_amount_low_threshold(std::uint64_t bytes) override;
  void close() override;

private:
  using Box = std::shared_ptr<ChannelShared>;
  void connect(const char* signal, GCallback cb);

  GstWebRTCDataChannel* channel_;
  Box shared_;
  std::vector<gulong> handlers_;
};

}  // namespace vostel::agent::rtc
