/*
 * Reads an SDP offer into one preference entry per usable audio or video section, then turns an
 * entry back into caps for a transceiver. Extension lines from the session and from each section
 * pass through the same parser and filter, with the section's own taking precedence. Each format
 * is read through caps built from its section, which decide the primary format, its NACK support
 * and its retransmission partner. The caps builder expects the media section the entry was made
 * from, because formats come from the section and extensions from the entry.
 */
#include "rtc/receive_preferences.hpp"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <string_view>

namespace vostel::agent::rtc {
namespace {

bool implemented(std::string_view uri) {
  return uri == kTransportWideCc || uri == kStreamId || uri == kRepairedStreamId;
}

// "ID[/direction] URI [attributes]". An extension the offerer would only receive, or not use at
// all, is nothing the viewer receives; ids are those a header can carry (15 is reserved).
std::optional<HeaderExtension> read_extmap(std::string_view value) {
  // For "3/sendonly urn:x foo" the head is "3/sendonly", which splits into id 3 and direction
  // "sendonly"; the URI is "urn:x" and the trailing attributes are ignored.
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view head = value.substr(0, space);
  std::string_view rest = value.substr(space + 1);
  std::string_view direction;
  if (const auto slash = head.find('/'); slash != std::string_view::npos) {
    direction = head.substr(slash + 1);
    head = head.substr(0, slash);
  }
  unsigned id = 0;
  const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), id);
  // The end check makes the number fill the whole head, so "3x" is refused as well as an empty
  // head.
  if (ec != std::errc{} || end != head.data() + head.size() || id == 0 || id == 15 || id > 255) return std::nullopt;
  // An absent direction passes, as it means both ways.
  if (!direction.empty() && direction != "sendrecv" && direction != "sendonly") return std::nullopt;
  const std::string_view uri = rest.substr(0, rest.find(' '));
  if (uri.empty()) return std::nullopt;
  return HeaderExtension{id, std::string(uri)};
}

// Appends to out, keeping the first entry when an id or a URI repeats. The accessor callback lets
// one loop serve both session and media attributes.
void take_extensions(std::vector<HeaderExtension>& out, guint count,
                     const std::function<const GstSDPAttribute*(guint)>& attribute) {
  for (guint a = 0; a < count; ++a) {
    const GstSDPAttribute* attr = attribute(a);
    if (!attr->key || !attr->value || std::string_view(attr->key) != "extmap") continue;
    auto ext = read_extmap(attr->value);
    if (!ext || !implemented(ext->uri)) continue;
    bool taken = false;
    for (const auto& e : out) taken = taken || e.id == ext->id || e.uri == ext->uri;
    if (!taken) out.push_back(std::move(*ext));
  }
}

bool is_rtx(const GstStructure* s) {
  const gchar* name = gst_structure_get_string(s, "encoding-name");
  return name && g_ascii_strcasecmp(name, "RTX") == 0;
}

int format_pt(const GstSDPMedia* media, guint f) { return std::atoi(gst_sdp_media_get_format(media, f)); }

// The caps of one format, named as webrtcbin names RTP caps; null when the section cannot say.
GstCaps* format_caps(const GstSDPMedia* media, int pt) {
  // The returned caps belong to the caller, who must unref them. They are renamed because
  // GStreamer builds them under a generic media type.
  GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
  if (!caps) return nullptr;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) gst_structure_set_name(gst_caps_get_structure(caps, i), "application/x-rtp");
  return caps;
}

}  // namespace

std::vector<SectionPreferences> receive_preferences(const GstSDPMessage* offer) {
  std::vector<SectionPreferences> out;
  std::vector<HeaderExtension> session_level;
  take_extensions(session_level, gst_sdp_message_attributes_len(offer),
                  [offer](guint a) { return gst_sdp_message_get_attribute(offer, a); });
  for (guint i = 0; i < gst_sdp_message_medias_len(offer); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(offer, i);
    const std::string_view kind = gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
    if ((kind != "audio" && kind != "video") || gst_sdp_media_get_port(media) == 0 ||
        gst_sdp_media_formats_len(media) == 0)
      continue;
    SectionPreferences p;
    // Skipped sections still advance i, so this stays the section's index in the offer, not its
    // position in the result.
    p.mline = i;
    take_extensions(p.extensions, gst_sdp_media_attributes_len(media),
                    [media](guint a) { return gst_sdp_media_get_attribute(media, a); });
    // Session entries come second and yield on either clash: if the section maps id 3, a session
    // extension with id 3 is left out even when its URI differs.
    for (auto& e : session_level) {
      bool taken = false;
      for (const auto& m : p.extensions) taken = taken || m.id == e.id || m.uri == e.uri;
      if (!taken) p.extensions.push_back(e);
    }
    // webrtcbin answers with the first format; retransmission is for that one.
    std::optional<int> first;
    // Formats without caps and RTX formats are passed over, so a list of 97 (RTX) then 96 makes 96
    // the first.
    for (guint f = 0; f < gst_sdp_media_formats_len(media) && !first; ++f) {
      const int pt = format_pt(media, f);
      GstCaps* caps = format_caps(media, pt);
      if (!caps) continue;
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      if (!is_rtx(s)) {
        first = pt;
        gboolean nack = FALSE;
        // Both the field's presence and its value count; the caps carry plain "nack" here, while
        // "nack pli" has a field of its own.
        p.nack = gst_structure_get_boolean(s, "rtcp-fb-nack", &nack) && nack;
      }
      gst_caps_unref(caps);
    }
    // A second pass, since an RTX format may be listed before the one it repairs. With 96, 97 (apt
    // 96), 98 and 99 (apt 98), first is 96 and rtx_payload becomes 97.
    for (guint f = 0; f < gst_sdp_media_formats_len(media) && first && !p.rtx_payload; ++f) {
      const int pt = format_pt(media, f);
      GstCaps* caps = format_caps(media, pt);
      if (!caps) continue;
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      const gchar* apt = gst_structure_get_string(s, "apt");
      if (is_rtx(s) && apt && std::atoi(apt) == *first) p.rtx_payload = pt;
      gst_caps_unref(caps);
    }
    // A section with no readable format other than RTX gets no entry.
    if (first) out.push_back(std::move(p));
  }
  return out;
}

GstCaps* preference_caps(const GstSDPMedia* media, const SectionPreferences& preferences) {
  GstCaps* out = gst_caps_new_empty();
  for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
    GstCaps* caps = format_caps(media, format_pt(media, f));
    if (!caps) continue;
    caps = gst_caps_make_writable(caps);
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
      GstStructure* s = gst_caps_get_structure(caps, i);
      if (is_rtx(s)) continue;
      // The caps still own s, so a copy is extended; appending it hands its ownership to out.
      GstStructure* copy = gst_structure_copy(s);
      for (const auto& e : preferences.extensions) {
        const std::string field = "extmap-" + std::to_string(e.id);
        gst_structure_set(copy, field.c_str(), G_TYPE_STRING, e.uri.c_str(), nullptr);
      }
      gst_caps_append_structure(out, copy);
    }
    gst_caps_unref(caps);
  }
  // Empty caps become null, so the caller has one case to test and nothing to unref.
  if (gst_caps_is_empty(out)) {
    gst_caps_unref(out);
    return nullptr;
  }
  return out;
}

}  // namespace vostel::agent::rtc
