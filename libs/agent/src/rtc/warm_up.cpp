#include "vostel/agent/rtc/warm_up.hpp"

#include <gst/gst.h>

#include <mutex>

#include "rtc/gst_support.hpp"
#include "rtc/rtc_log.hpp"
#include "vostel/agent/rtc/decode.hpp"

namespace vostel::agent::rtc {

namespace {

// What webrtcbin (1.22) and our track sinks make for a connection. Making one of each loads its
// plugin and initialises its class; dtlsdec also makes the process's shared certificate (GStreamer
// guards that with a one-time initialisation, so a connection that needs it meanwhile waits for it).
constexpr const char* kElements[] = {
    "webrtcbin", "nicesrc",   "nicesink",   "dtlssrtpenc", "dtlssrtpdec", "dtlsenc",        "dtlsdec",
    "srtpenc",   "srtpdec",   "sctpenc",    "sctpdec",     "rtpbin",      "rtpfunnel",      "rtpstorage",
    "rtprtxsend", "rtprtxreceive", "rtpulpfecdec", "rtph264depay", "appsink", "capsfilter", "queue",
    "funnel",    "fakesink",
};

void warm_up_once() {
  gst_support_init();
  for (const char* name : kElements) {
    GstElement* element = gst_element_factory_make(name, nullptr);
    if (!element) {
      rtc_log_debug("vostel_agent::rtc", "falta un elemento de GStreamer", {{"elemento", name}});
      continue;
    }
    gst_object_unref(gst_object_ref_sink(element));
  }
  // A pipeline brought up and down once starts GStreamer's own helpers (clock, task pool).
  if (GstElement* pipeline = gst_pipeline_new(nullptr)) {
    gst_object_ref_sink(pipeline);
    if (GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr)) {
      gst_bin_add(GST_BIN(pipeline), webrtc);
      configure_ice_agent(webrtc, {});
      drop_bus_messages(pipeline);
      gst_element_set_state(pipeline, GST_STATE_PLAYING);
      gst_element_set_state(pipeline, GST_STATE_NULL);
    }
    gst_object_unref(pipeline);
  }
  (void)H264Decoder::create();
  rtc_log_debug("vostel_agent::rtc", "pila de medios lista", {});
}

}  // namespace

void warm_up_media() {
  static std::once_flag once;
  std::call_once(once, warm_up_once);
}

}  // namespace vostel::agent::rtc
