#pragma once
// A received media pad drained into an appsink whose packets go to a bounded queue; a full
// queue drops the packet on the streaming thread rather than wait there.

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <optional>

#include "vostel/agent/rtc/media.hpp"
#include "vostel/runtime/queue.hpp"

namespace vostel::agent::rtc {

struct TrackSink {
  std::mutex mutex;
  std::optional<rt::Sender<RtpPacket>> tx;
  // No more packets reach the queue.
  void stop();
};

struct AttachedTrack {
  std::unique_ptr<TrackSink> sink;  // kept by the connection until teardown
  rt::Receiver<RtpPacket> packets;
};

// Links `pad` to a new appsink inside `pipeline`.
AttachedTrack attach_track_sink(GstElement* pipeline, GstPad* pad, std::size_t capacity);

// The SSRC and payload type of the pad's current caps (0 and -1 when unknown).
void pad_rtp_ids(GstPad* pad, unsigned& ssrc, int& payload_type);

}  // namespace vostel::agent::rtc
