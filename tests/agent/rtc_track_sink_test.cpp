// How a track asks for a key picture: the feedback its answer took up for the track's payload type.

#include <gtest/gtest.h>

#include <string>

#include "rtc/track_sink.hpp"

namespace rtc = vostel::agent::rtc;

namespace {

// Two video sections (payload types 96 and 97), each with the given feedback lines.
std::string answer(const std::string& first, const std::string& second) {
  return "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\na=rtpmap:96 H264/90000\r\n" +
         first + "m=video 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:video1\r\na=rtpmap:97 H264/90000\r\n" + second;
}

TEST(KeyUnitFeedback, TheTracksOwnSectionAndPayloadTypeDecide) {
  struct Case {
    const char* name;
    std::string sdp;
    int payload_type;
    unsigned mline;
    bool pli, fir;
  };
  const std::string both = "a=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 ccm fir\r\n";
  const Case cases[] = {
      {"both", answer(both, ""), 96, 0, true, true},
      {"only FIR", answer("a=rtcp-fb:96 nack\r\na=rtcp-fb:96 ccm fir\r\n", ""), 96, 0, false, true},
      {"for every payload type", answer("a=rtcp-fb:* nack pli\r\n", ""), 96, 0, true, false},
      {"another payload type's lines", answer("a=rtcp-fb:98 nack pli\r\na=rtcp-fb:98 ccm fir\r\n", ""), 96, 0, false,
       false},
      {"another section's lines", answer(both, ""), 97, 1, false, false},
      {"found by payload type before the m-line", answer("", "a=rtcp-fb:97 nack pli\r\n"), 97, 0, true, false},
      {"unknown payload type: the m-line", answer(both, ""), -1, 0, true, true},
      {"no description", "", 96, 0, false, false},
  };
  // `EXPECT` with the case name lets the remaining rows run after a mismatch.
  for (const auto& c : cases) {
    const auto got = rtc::key_unit_feedback(c.sdp, c.payload_type, c.mline);
    EXPECT_EQ(got.pli, c.pli) << c.name;
    EXPECT_EQ(got.fir, c.fir) << c.name;
  }
}

}  // namespace
