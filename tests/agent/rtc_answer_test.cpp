// What the viewer's answer takes up of an offered video section: the header extensions its stack
// implements (under the offer's ids) and retransmission where it is offered.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/gst_sdp.hpp"
#include "rtc/receive_preferences.hpp"
#include "vostel/agent/rtc/peer.hpp"
#include "vostel/runtime/runtime.hpp"

namespace rtc = vostel::agent::rtc;
namespace rt = vostel::rt;

namespace {

// Used both to build the offers and as the expected text, so the answer must repeat the URI
// character for character.
constexpr const char* kTwcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr const char* kAbsSendTime = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";

// A libwebrtc-like offer: the data channels' section first, then one H.264 video section whose
// extra lines are `video_lines`.
std::string offer_with(const std::string& formats, const std::string& video_lines) {
  // Both m-sections get this same block, as they are bundled onto one transport and share its ICE
  // credentials and DTLS fingerprint. The `c=` line comes first because SDP puts it before a
  // section's attributes.
  const std::string transport =
      "c=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=ice-ufrag:pruebapruebaprueba\r\n"
      "a=ice-pwd:pruebapruebapruebapruebaprueba\r\n"
      "a=fingerprint:sha-256 00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:"
      "1E:1F\r\n";
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" +
         transport + "a=mid:0\r\na=sctp-port:5000\r\n" + "m=video 9 UDP/TLS/RTP/SAVPF " + formats + "\r\n" + transport +
         "a=mid:1\r\na=sendonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\na=msid:pantalla pantalla-video\r\n" + video_lines;
}

const std::string kH264 =
    "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 goog-remb\r\na=rtcp-fb:102 transport-cc\r\na=rtcp-fb:102 ccm fir\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
// The CRLF is part of the search text as well: without it, looking for plain NACK would also match
// the `nack pli` line that `kH264` already holds.
const std::string kNack = "a=rtcp-fb:102 nack\r\n";
// `apt=102` ties payload type 103 to the H.264 one, so a case that adds these lines must also list
// 103 in its formats.
const std::string kRtx = "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n";

// `extensions`, `nack` and `rtx` are what `receive_preferences` must read from the offer;
// `answer_has` and `answer_lacks` are substrings sought in the answer's video section.
struct Case {
  const char* name;
  std::string offer;
  std::vector<rtc::HeaderExtension> extensions;
  bool nack;
  std::optional<int> rtx;
  std::vector<std::string> answer_has;
  std::vector<std::string> answer_lacks;
};

std::vector<Case> cases() {
  return {
      {"transport-wide-cc", offer_with("102", "a=extmap:3 " + std::string(kTwcc) + "\r\n" + kH264),
       {{3, kTwcc}}, false, std::nullopt,
       {"a=extmap:3 " + std::string(kTwcc), "a=rtcp-fb:102 transport-cc"},
       {"rtx/90000", "a=rtcp-fb:102 nack\r\n"}},
      {"retransmission", offer_with("102 103", kH264 + kNack + kRtx), {}, true, 103,
       {"a=rtpmap:103 rtx/90000", "a=fmtp:103 apt=102", "a=rtcp-fb:102 nack\r\n", "a=rtcp-fb:102 nack pli"},
       {"a=extmap"}},
      {"neither", offer_with("102", kH264), {}, false, std::nullopt, {"a=rtpmap:102 H264/90000"},
       {"a=extmap", "rtx/90000", "a=rtcp-fb:102 nack\r\n"}},
      // Only what the stack implements is taken up; one the offerer only receives is not ours to send back.
      {"unknown extensions refused",
       offer_with("102 103", "a=extmap:2 " + std::string(kAbsSendTime) + "\r\na=extmap:4 urn:3gpp:video-orientation\r\n" +
                                 "a=extmap:5/recvonly " + kTwcc + "\r\na=extmap:9 " +
                                 "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n" + kH264 + kNack + kRtx),
       {{9, "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"}}, true, 103,
       {"a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id", "a=rtpmap:103 rtx/90000"},
       {"abs-send-time", "video-orientation", kTwcc}},
  };
}

TEST(RtcAnswer, TakesUpTheOfferedExtensionsTheStackImplementsAndRetransmission) {
  rt::Runtime runtime{2};
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // First half: the preferences are checked straight from the parsed offer, without a peer.
    auto msg = rtc::parse_sdp_message(c.offer);
    ASSERT_TRUE(msg) << msg.error().to_string();
    const auto prefs = rtc::receive_preferences(*msg);
    // Freed before the first assertion on the preferences, since a failing `ASSERT` returns from
    // the test and would skip it.
    gst_sdp_message_free(*msg);
    // The offer has two m-sections but yields one entry: the data section contributes none.
    ASSERT_EQ(prefs.size(), 1u);
    EXPECT_EQ(prefs[0].mline, 1u);
    EXPECT_EQ(prefs[0].extensions, c.extensions);
    EXPECT_EQ(prefs[0].nack, c.nack);
    EXPECT_EQ(prefs[0].rtx_payload, c.rtx);

    rtc::PeerConfig config;
    config.local_addresses = {"127.0.0.1"};
    config.silence_limit = std::chrono::milliseconds(0);
    auto peer = rtc::PeerConnection::create(runtime.executor(), config, nullptr);
    ASSERT_TRUE(peer) << peer.error().to_string();
    // Second half: a real peer negotiates the same offer. Peer and offer come in as parameters,
    // which the coroutine frame keeps across suspensions, rather than as lambda captures.
    auto answer = rt::block_on(runtime, [](std::shared_ptr<rtc::PeerConnection> p, std::string offer) -> rt::Task<vostel::Result<std::string>> {
      // The remote offer has to be in place before an answer can be created, and the answer exists
      // before it can be set locally. A failed step returns its own error; a failed
      // `create_answer` falls through to `co_return made`.
      if (auto set = co_await p->set_remote_offer(std::move(offer)); !set) co_return vostel::fail(set.error());
      auto made = co_await p->create_answer();
      if (made) {
        if (auto set = co_await p->set_local_answer(*made); !set) co_return vostel::fail(set.error());
      }
      co_return made;
    }(*peer, c.offer));
    // Closed before the answer is asserted, so a failed negotiation still shuts its peer down.
    rt::block_on(runtime, (*peer)->close());
    ASSERT_TRUE(answer) << answer.error().to_string();
    const auto video = answer->find("m=video");
    ASSERT_NE(video, std::string::npos) << *answer;
    // Runs to the end of the answer; with video offered last, the data section's lines stay out of
    // the searches.
    const std::string section = answer->substr(video);
    // A prefix match: it also accepts `102 103`, as answered when retransmission is taken up.
    EXPECT_NE(section.find("m=video 9 UDP/TLS/RTP/SAVPF 102"), std::string::npos) << section;
    EXPECT_NE(section.find("a=recvonly"), std::string::npos) << section;
    for (const auto& line : c.answer_has) EXPECT_NE(section.find(line), std::string::npos) << line << "\n" << section;
    for (const auto& line : c.answer_lacks) EXPECT_EQ(section.find(line), std::string::npos) << line << "\n" << section;
  }
}

}  // namespace
