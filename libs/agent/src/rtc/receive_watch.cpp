/*
 * Tracks when a packet last came out of the ICE source elements and reports silence once the limit
 * has passed. Arming stamps the current time and installs pad probes that refresh it, so a device
 * that never sends anything also becomes silent.
 */
#include "rtc/receive_watch.hpp"

#include "rtc/gst_support.hpp"
#include "vostel/runtime/callback_order.hpp"

namespace vostel::agent::rtc {
namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void ReceiveWatch::arm(GstElement* webrtcbin) {
  // The exchange lets only the first caller through, so probes are not added twice.
  if (!enabled() || armed_.exchange(true)) return;
  last_received_ns_ = now_ns();
  rt::callbacks_may_start(callback_key());
  for_each_element_of(webrtcbin, "nicesrc", [this](GstElement* el) {
    GstPad* pad = gst_element_get_static_pad(el, "src");
    if (!pad) return;
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer d) {
          rt::CallbackScope done(d);
          // The probe's data is the address callback_key() returns, so it serves as both timestamp
          // and key.
          static_cast<std::atomic<std::int64_t>*>(d)->store(now_ns(), std::memory_order_relaxed);
          return GST_PAD_PROBE_OK;
        },
        &last_received_ns_, nullptr);
    gst_object_unref(pad);
  });
}

bool ReceiveWatch::silent() const {
  if (!armed_) return false;
  const std::int64_t silent_for = now_ns() - last_received_ns_.load(std::memory_order_relaxed);
  return silent_for >= std::chrono::duration_cast<std::chrono::nanoseconds>(limit_).count();
}

}  // namespace vostel::agent::rtc
