#include "rtc/track_sink.hpp"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <sstream>
#include <string>

#include "rtc/gst_sdp.hpp"

#include "vostel/runtime/callback_order.hpp"

namespace vostel::agent::rtc {

TrackSink::~TrackSink() {
  if (pad) gst_object_unref(pad);
}

void TrackSink::stop() {
  std::lock_guard lock(mutex);
  tx.reset();
}

void TrackSink::request_key_unit() {
  GstPad* target = nullptr;
  {
    std::lock_guard lock(mutex);
    if (!tx || !pad) return;
    target = GST_PAD(gst_object_ref(pad));
  }
  // The RTP session sends a FIR for a request with all headers when the answer took up "ccm fir",
  // else a PLI when it took up "nack pli"; each request has a count of its own, since a FIR that
  // repeats the last one's is taken for a repeat. Pushed outside the lock: the event passes the
  // session, whose streaming thread may be handing this sink a packet, which takes the lock.
  const bool all_headers = !feedback.pli && feedback.fir;
  const unsigned count = ++key_unit_requests;
  gst_pad_push_event(target, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, all_headers, count));
  gst_object_unref(target);
}

AttachedTrack attach_track_sink(GstElement* pipeline, GstPad* pad, std::size_t capacity) {
  auto [tx, rx] = rt::make_queue<RtpPacket>(capacity);
  auto sink = std::make_shared<TrackSink>();
  sink->tx = std::move(tx);

  GstElement* appsink = gst_element_factory_make("appsink", nullptr);
  g_object_set(appsink, "sync", FALSE, "async", FALSE, "max-buffers", 64u, "drop", TRUE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* s, gpointer data) -> GstFlowReturn {
    GstSample* sample = gst_app_sink_pull_sample(s);
    if (!sample) return GST_FLOW_OK;
    RtpPacket packet;
    if (GstBuffer* buf = gst_sample_get_buffer(sample)) {
      GstMapInfo map;
      if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
        packet.bytes.assign(map.data, map.data + map.size);
        gst_buffer_unmap(buf, &map);
      }
    }
    gst_sample_unref(sample);
    auto* ts = static_cast<TrackSink*>(data);
    rt::CallbackScope done(data);
    std::lock_guard lock(ts->mutex);
    if (ts->tx) (void)ts->tx->try_send(std::move(packet));  // a full queue drops the packet
    return GST_FLOW_OK;
  };
  rt::callbacks_may_start(sink.get());
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, sink.get(), nullptr);
  gst_bin_add(GST_BIN(pipeline), appsink);
  gst_element_sync_state_with_parent(appsink);
  GstPad* sinkpad = gst_element_get_static_pad(appsink, "sink");
  gst_pad_link(pad, sinkpad);
  sink->pad = sinkpad;
  return AttachedTrack{std::move(sink), std::move(rx)};
}

void pad_rtp_ids(GstPad* pad, unsigned& ssrc, int& payload_type) {
  ssrc = 0;
  payload_type = -1;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return;
  if (const GstStructure* st = gst_caps_get_structure(caps, 0)) {
    guint s = 0;
    gint pt = -1;
    gst_structure_get_uint(st, "ssrc", &s);
    gst_structure_get_int(st, "payload", &pt);
    ssrc = s;
    payload_type = pt;
  }
  gst_caps_unref(caps);
}

KeyUnitFeedback key_unit_feedback(std::string_view sdp, int payload_type, unsigned mline) {
  KeyUnitFeedback out;
  auto msg = parse_sdp_message(sdp);
  if (!msg) return out;
  const std::string pt = std::to_string(payload_type);
  const GstSDPMedia* media = nullptr;
  for (guint i = 0; i < gst_sdp_message_medias_len(*msg) && !media && payload_type >= 0; ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(*msg, i);
    for (guint f = 0; f < gst_sdp_media_formats_len(m); ++f)
      if (pt == gst_sdp_media_get_format(m, f)) media = m;
  }
  if (!media && mline < gst_sdp_message_medias_len(*msg)) media = gst_sdp_message_get_media(*msg, mline);
  // A track whose payload type is not known takes what any of its section's formats took up.
  auto ours = [&](const std::string& for_pt) {
    if (for_pt == "*" || (payload_type >= 0 && for_pt == pt)) return true;
    for (guint f = 0; payload_type < 0 && f < gst_sdp_media_formats_len(media); ++f)
      if (for_pt == gst_sdp_media_get_format(media, f)) return true;
    return false;
  };
  for (guint a = 0; media && a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
    if (!attr->key || !attr->value || std::string_view(attr->key) != "rtcp-fb") continue;
    // "<pt or *> <type> [<parameter>]"
    std::istringstream words{std::string(attr->value)};
    std::string for_pt, type, parameter;
    words >> for_pt >> type >> parameter;
    if (!ours(for_pt)) continue;
    if (type == "nack" && parameter == "pli") out.pli = true;
    if (type == "ccm" && parameter == "fir") out.fir = true;
  }
  gst_sdp_message_free(*msg);
  return out;
}

}  // namespace vostel::agent::rtc
