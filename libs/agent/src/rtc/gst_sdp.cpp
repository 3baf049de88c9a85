/*
 * Parses SDP text with GStreamer and answers lookups on the result by m-section. The two lookups
 * that take text parse it afresh on each call, free the message before returning and hand back a
 * copied string or an index, so nothing they return points into the message. To them, text that
 * fails to parse is not an error: the caller gets the same empty result as when nothing matches.
 */
#include "rtc/gst_sdp.hpp"

namespace vostel::agent::rtc {

Result<GstSDPMessage*> parse_sdp_message(std::string_view text) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(std::string(text).c_str(), &msg) != GST_SDP_OK || !msg) {
    // The message is made before the text is read, and left to the caller when the reading fails.
    if (msg) gst_sdp_message_free(msg);
    return fail("no se pudo leer el SDP");
  }
  // The parser takes almost anything; a description needs at least its version line.
  if (!gst_sdp_message_get_version(msg) || gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return fail("el SDP no tiene versión o no tiene medios");
  }
  return msg;
}

std::string sdp_text(GstWebRTCSessionDescription* desc) {
  if (!desc || !desc->sdp) return {};
  // The text is a fresh allocation, so it is copied into the string before g_free; g_free also
  // accepts null.
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::vector<std::string> media_ids(const GstSDPMessage* msg) {
  std::vector<std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(msg, i), "mid");
    mids.emplace_back(mid ? mid : "");
  }
  return mids;
}

std::optional<unsigned> mline_of_mid(std::string_view sdp, std::string_view mid) {
  auto msg = parse_sdp_message(sdp);
  if (!msg) return std::nullopt;
  std::optional<unsigned> out;
  const auto mids = media_ids(*msg);
  // The first match wins. An empty `mid` finds nothing, since it would otherwise match the "" that
  // media_ids gives for a section without one.
  for (unsigned i = 0; i < mids.size() && !out; ++i)
    if (!mid.empty() && mids[i] == mid) out = i;
  gst_sdp_message_free(*msg);
  return out;
}

std::string stream_id_of(std::string_view sdp, unsigned ssrc, int payload_type, unsigned transceiver_mline) {
  auto msg = parse_sdp_message(sdp);
  if (!msg) return {};
  const guint n = gst_sdp_message_medias_len(*msg);
  std::optional<guint> mline;
  // The trailing space ends the number: "123 " matches "123 cname:x" but not "1234 cname:x".
  const std::string ssrc_prefix = std::to_string(ssrc) + " ";
  // An SSRC of 0 skips this search, as a negative payload type skips the next one.
  for (guint i = 0; i < n && !mline && ssrc; ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(*msg, i);
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (attr->key && attr->value && std::string_view(attr->key) == "ssrc" &&
          std::string_view(attr->value).starts_with(ssrc_prefix))
        mline = i;
    }
  }
  const std::string pt_text = std::to_string(payload_type);
  // Payload types may repeat across sections, and the earliest section listing this one is taken.
  for (guint i = 0; i < n && !mline && payload_type >= 0; ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(*msg, i);
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f)
      if (pt_text == gst_sdp_media_get_format(media, f)) mline = i;
  }
  // The caller's index may lie past the last section; the result then stays empty.
  guint index = mline.value_or(transceiver_mline);
  std::string out;
  if (index < n) {
    const GstSDPMedia* media = gst_sdp_message_get_media(*msg, index);
    if (const gchar* msid = gst_sdp_media_get_attribute_val(media, "msid")) {
      std::string_view v(msid);
      // "stream track" gives "stream"; without a space, find returns npos and substr keeps the
      // whole value.
      out = std::string(v.substr(0, v.find(' ')));
    } else if (const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid")) {
      out = mid;
    }
  }
  gst_sdp_message_free(*msg);
  return out;
}

}  // namespace vostel::agent::rtc
