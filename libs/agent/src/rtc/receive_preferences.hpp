#pragma once
// What the answer takes up of each offered audio or video section. webrtcbin 1.22 answers a
// section with the header extensions found in the codec preferences of the transceiver that takes
// it, and with retransmission only when that transceiver does NACK; the transceivers it makes by
// itself for an offer have neither, so without these the sender gets no transport-wide feedback
// and no retransmission.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <optional>
#include <string>
#include <vector>

namespace vostel::agent::rtc {

// The header extensions whose receiving side the stack implements: transport-wide congestion
// feedback (the RTP session) and the stream ids the retransmission receiver reads.
inline constexpr const char* kTransportWideCc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr const char* kStreamId = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr const char* kRepairedStreamId = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

struct HeaderExtension {
  unsigned id = 0;
  std::string uri;
  friend bool operator==(const HeaderExtension&, const HeaderExtension&) = default;
};

struct SectionPreferences {
  unsigned mline = 0;
  // The offered extensions the stack implements, under the offer's ids.
  std::vector<HeaderExtension> extensions;
  // The answered (first) format offers NACK feedback: lost packets are asked for again.
  bool nack = false;
  // The offer's retransmission format for the answered one (rtx with its apt), if any.
  std::optional<int> rtx_payload;
};

// One entry per audio or video section with a port and at least one format, in order.
std::vector<SectionPreferences> receive_preferences(const GstSDPMessage* offer);

// The codec preferences for the transceiver that takes the section: the section's own formats in
// its order, retransmission formats left out (webrtcbin adds the one that fits when it does NACK),
// each with the extensions as extmap-<id> fields. The caller unrefs it; null when the section has
// no usable format.
GstCaps* preference_caps(const GstSDPMedia* media, const SectionPreferences& preferences);

}  // namespace vostel::agent::rtc
