#include "vostel/agent/rtc/warm_up.hpp"

#include <gst/gst.h>

#include <mutex>
#include <string>

#include "rtc/gst_support.hpp"
#include "rtc/rtc_log.hpp"
#include "vostel/agent/rtc/decode.hpp"
#include "vostel/agent/rtc/peer.hpp"
#include "vostel/runtime/runtime.hpp"

namespace vostel::agent::rtc {

namespace {

// An offer shaped like a device's (a bundled H.264 video section and the data channels' section):
// answering it builds every element a real connection is made of. Its credentials and fingerprint
// are made up; no remote candidate is ever given, so nothing is sent anywhere.
constexpr const char* kOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=ice-options:trickle\r\n"
    "a=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=ice-ufrag:calentamientocalentamiento\r\n"
    "a=ice-pwd:calentamientocalentamientocalenta\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=mid:video0\r\n"
    "a=fingerprint:sha-256 "
    "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F\r\n"
    "a=rtcp-mux-only\r\n"
    "a=msid:calentamiento video\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=ice-ufrag:calentamientocalentamiento\r\n"
    "a=ice-pwd:calentamientocalentamientocalenta\r\n"
    "a=bundle-only\r\n"
    "a=mid:application1\r\n"
    "a=sctp-port:5000\r\n"
    "a=fingerprint:sha-256 "
    "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F\r\n";

rt::Task<Status> answer_once(rt::Executor executor) {
  PeerConfig config;
  config.local_addresses = {"127.0.0.1"};  // gathering binds loopback only
  config.silence_limit = std::chrono::milliseconds(0);
  auto peer = PeerConnection::create(executor, std::move(config), nullptr);
  if (!peer) co_return fail(peer.error());
  Status status = co_await (*peer)->set_remote_offer(kOffer);
  if (status) {
    auto answer = co_await (*peer)->create_answer();
    if (!answer) status = fail(answer.error());
    else status = co_await (*peer)->set_local_answer(std::move(*answer));
  }
  (void)co_await (*peer)->close();
  co_return status;
}

void warm_up_once() {
  gst_support_init();
  {
    // One connection answered and closed: plugins, element classes, the shared DTLS certificate
    // and GStreamer's thread pools are ready for the first real one.
    rt::Runtime runtime(1);
    if (auto answered = rt::block_on(runtime, answer_once(runtime.executor())); !answered)
      rtc_log_debug("vostel_agent::rtc", "el calentamiento de la pila de medios falló",
                    {{"error", answered.error().to_string()}});
  }
  // A remote track's sink, made only once pictures flow.
  if (GstElement* sink = gst_element_factory_make("appsink", nullptr)) gst_object_unref(gst_object_ref_sink(sink));
  (void)H264Decoder::create();
  rtc_log_debug("vostel_agent::rtc", "pila de medios lista", {});
}

}  // namespace

void warm_up_media() {
  static std::once_flag once;
  std::call_once(once, warm_up_once);
}

}  // namespace vostel::agent::rtc
