/*
 * Turns envelopes into JSON text and back. Writing builds the outer object by hand, which fixes
 * the key order as v, t, id, ts, re, to, from, d, and leaves string escaping and the payload to
 * json::write. Reading goes through json::read and then looks at the raw text once more, to note
 * repeated keys inside "d" for readers that refuse them.
 */
#include "vostel/signaling/envelope.hpp"

namespace vostel::signaling {
namespace {

// json::write adds the quotes and escapes, so a quote or a newline inside s can't break the
// hand-built object around it.
void append_string(std::string& out, const std::string& s) { out += json::write(json::Json(s)); }

}  // namespace

// Callable only on an expiring envelope, for chaining onto a freshly built one. Without the
// std::move the return would copy the whole payload, since *this is an lvalue.
Envelope Envelope::with_to(std::string_view device_id) && {
  to = std::string(device_id);
  return std::move(*this);
}

std::string serialize_envelope(const Envelope& e) {
  std::string out = "{\"v\":" + std::to_string(e.v) + ",\"t\":";
  append_string(out, e.t);
  out += ",\"id\":";
  append_string(out, e.id);
  out += ",\"ts\":" + std::to_string(e.ts);
  // An absent value leaves its key out altogether instead of writing null. The key is appended
  // unescaped, which is fine for the plain literals passed below.
  const auto optional = [&](const char* key, const std::optional<std::string>& value) {
    if (!value) return;
    out += ",\"";
    out += key;
    out += "\":";
    append_string(out, *value);
  };
  optional("re", e.re);
  optional("to", e.to);
  optional("from", e.from);
  out += ",\"d\":";
  out += json::write(e.d);
  out += '}';
  return out;
}

Result<Envelope> deserialize_envelope(std::string_view text) {
  auto envelope = json::read<Envelope>(text);
  // This has to happen while the text is at hand, because the check works on the raw member. If
  // the read failed, or no raw "d" is found, the result goes back untouched.
  if (envelope)
    if (auto d = json::raw_member(text, {"d"})) envelope->d_repeated_keys = json::repeated_keys(*d);
  return envelope;
}

}  // namespace vostel::signaling
