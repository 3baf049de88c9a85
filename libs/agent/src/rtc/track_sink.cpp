#include "rtc/track_sink.hpp"

#include <gst/app/gstappsink.h>

#include "vostel/runtime/callback_order.hpp"

namespace vostel::agent::rtc {

void TrackSink::stop() {
  std::lock_guard lock(mutex);
  tx.reset();
}

AttachedTrack attach_track_sink(GstElement* pipeline, GstPad* pad, std::size_t capacity) {
  auto [tx, rx] = rt::make_queue<RtpPacket>(capacity);
  auto sink = std::make_unique<TrackSink>();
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
  gst_object_unref(sinkpad);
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

}  // namespace vostel::agent::rtc
