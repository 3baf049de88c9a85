#pragma once
// A received media pad drained into an appsink whose packets go to a bounded queue; a full
// queue drops the packet on the streaming thread rather than wait there.

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "vostel/agent/rtc/media.hpp"
#include "vostel/runtime/queue.hpp"

namespace vostel::agent::rtc {

// How a key picture is asked for on a track: the answer's a=rtcp-fb for its payload type.
struct KeyUnitFeedback {
  bool pli = false;  // "nack pli"
  bool fir = false;  // "ccm fir"
};

struct TrackSink {
  std::mutex mutex;
  std::optional<rt::Sender<RtpPacket>> tx;
  GstPad* pad = nullptr;  // the appsink's sink pad, held
  KeyUnitFeedback feedback;
  std::atomic<unsigned> key_unit_requests{0};
  ~TrackSink();
  // No more packets reach the queue, and no more key-unit requests go out.
  void stop();
  // Sends a force-key-unit event upstream, which the connection's RTP session turns into a PLI
  // (or, with all headers asked for, a FIR: used only where the answer took up no PLI). Any thread.
  void request_key_unit();
};

struct AttachedTrack {
  std::shared_ptr<TrackSink> sink;  // kept by the connection until teardown
  rt::Receiver<RtpPacket> packets;
};

// Links `pad` to a new appsink inside `pipeline`.
AttachedTrack attach_track_sink(GstElement* pipeline, GstPad* pad, std::size_t capacity);

// The key-picture feedback the description takes up for `payload_type` in the m-section of the
// track: the section whose formats hold the payload type, else the one at `mline`.
KeyUnitFeedback key_unit_feedback(std::string_view sdp, int payload_type, unsigned mline);

// The SSRC and payload type of the pad's current caps (0 and -1 when unknown).
void pad_rtp_ids(GstPad* pad, unsigned& ssrc, int& payload_type);

}  // namespace vostel::agent::rtc
