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

// An offer shaped like a device's with two monitors (two bundled H.264 video sections and the data
// channels' section): answering it builds every element a real connection is made of. Its
// credentials and fingerprint are made up; no remote candidate is ever given, so nothing is sent.
std::string warm_up_offer() {
  const std::string transport =
      "c=IN IP4 0.0.0.0\r\n"
      "a=setup:actpass\r\n"
      "a=ice-ufrag:calentamientocalentamiento\r\n"
      "a=ice-pwd:calentamientocalentamientocalenta\r\n"
      "a=fingerprint:sha-256 00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F\r\n";
  auto video = [&](const std::string& mid, const std::string& pt, bool first) {
    return "m=video " + std::string(first ? "9" : "0") + " UDP/TLS/RTP/SAVPF " + pt + "\r\n" + transport +
           (first ? "" : "a=bundle-only\r\n") + "a=rtcp-mux\r\na=rtcp-rsize\r\na=sendrecv\r\na=rtpmap:" + pt +
           " H264/90000\r\na=rtcp-fb:" + pt + " nack pli\r\na=rtcp-fb:" + pt + " ccm fir\r\na=rtcp-fb:" + pt +
           " transport-cc\r\na=mid:" + mid + "\r\na=rtcp-mux-only\r\na=msid:calentamiento-" + mid + " " + mid +
           "-video\r\n";
  };
  return "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-options:trickle\r\n"
         "a=group:BUNDLE video0 video1 application2\r\n" +
         video("video0", "96", true) + video("video1", "97", false) +
         "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n" + transport +
         "a=bundle-only\r\na=mid:application2\r\na=sctp-port:5000\r\n";
}

rt::Task<Status> answer_once(rt::Executor executor) {
  PeerConfig config;
  config.local_addresses = {"127.0.0.1"};  // gathering binds loopback only
  config.silence_limit = std::chrono::milliseconds(0);
  auto peer = PeerConnection::create(executor, std::move(config), nullptr);
  if (!peer) co_return fail(peer.error());
  Status status = co_await (*peer)->set_remote_offer(warm_up_offer());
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
