#pragma once
// Session descriptions read with GStreamer's SDP parser, and what the adapter looks up in them.

#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/runtime/error.hpp"

namespace vostel::agent::rtc {

// A parsed description the caller frees with gst_sdp_message_free. Refused when it has no
// version line or no media.
Result<GstSDPMessage*> parse_sdp_message(std::string_view text);

std::string sdp_text(GstWebRTCSessionDescription* desc);

// The a=mid of every m-section, in order ("" where a section has none).
std::vector<std::string> media_ids(const GstSDPMessage* msg);

// The index of the m-section whose a=mid is `mid`.
std::optional<unsigned> mline_of_mid(std::string_view sdp, std::string_view mid);

// The stream id of a received track: the first value of its m-section's msid, else its mid.
// webrtcbin 1.22 may give a bundled pad the transceiver of another m-line, so the m-section is
// found by the track's SSRC (the offer's a=ssrc lines), then by its payload type, and only
// then by the transceiver's m-line index.
std::string stream_id_of(std::string_view sdp, unsigned ssrc, int payload_type, unsigned transceiver_mline);

}  // namespace vostel::agent::rtc
