/*
 * Builds outgoing payloads and wraps them in envelopes, and reads incoming payloads out of them.
 * Outgoing data goes from a struct through to_json into new_signaling_message, which stamps the id
 * and time, so an envelope is best built just before it is sent. Incoming data goes from an
 * envelope's "d" through json::read and the type's Record. No reader looks at the envelope's "t":
 * the caller must check it first and pick the matching reader.
 */
#include "vostel/signaling/messages.hpp"

#include "vostel/signaling/ids.hpp"

namespace vostel::signaling {

using json::Json;

Result<ServerHello> deserialize_server_hello(const Json& d) { return json::read<ServerHello>(d); }
Result<RegisterOk> deserialize_register_ok(const Json& d) { return json::read<RegisterOk>(d); }

Json to_json(const RegisterPayload& p) {
  Json out = {{"role", p.role},           {"protocol_version", p.protocol_version},
              {"public_key", p.public_key}, {"signature", p.signature},
              {"name", p.name},           {"platform", p.platform},
              {"app_version", p.app_version}, {"capabilities", p.capabilities}};
  // A client without an id sends no "device_id" key at all, not a null.
  if (p.device_id) out["device_id"] = *p.device_id;
  return out;
}

Result<Envelope> build_register_message(RegisterPayload payload) {
  return new_signaling_message("register", to_json(payload));
}

// The client task raises its counter before each call, so the first ping of a connection carries
// 1.
Json ping_payload(std::uint64_t seq) { return Json{{"seq", seq}}; }

std::vector<std::string> viewer_capabilities(bool no_video) {
  std::vector<std::string> out = {"core.v1",   "term.v1",  "clip.v1",  "file.v1",    "filepull.v1",
                                  "tunnel.v1", "annot.v1", "stats.v1", "multimon.v1"};
  // Adds to the nine names above and removes none, so a terminal-only viewer announces ten.
  if (no_video) out.emplace_back("novideo.v1");
  return out;
}

Json to_json(const ConnectRequest& r) {
  Json out = {{"session_id", r.session_id},
              {"viewer_public_key", r.viewer_public_key},
              {"viewer_name", r.viewer_name},
              {"mode", r.mode},
              {"capabilities", r.capabilities}};
  // Tests presence before emptiness, as dereferencing an empty optional is undefined. In both
  // cases the key is left out.
  if (r.one_time_code && !r.one_time_code->empty()) out["one_time_code"] = *r.one_time_code;
  return out;
}

Json to_json(const Sdp& s) { return Json{{"session_id", s.session_id}, {"sdp", s.sdp}}; }

Json to_json(const IceCandidate& c) {
  Json out = {{"session_id", c.session_id}, {"candidate", c.candidate}};
  if (c.sdp_mid) out["sdp_mid"] = *c.sdp_mid;
  // Tests that there is an index, not that it is nonzero: index 0 is written as 0.
  if (c.sdp_mline_index) out["sdp_mline_index"] = *c.sdp_mline_index;
  return out;
}

Json to_json(const PresenceSubscribe& p) { return Json{{"device_ids", p.device_ids}}; }

Json to_json(const WolRequest& r) {
  // Both branches are made Json because the conditional operator needs one common type for a
  // string and a null.
  return Json{{"target_device_id", r.target_device_id},
              {"mac", r.mac},
              {"broadcast", r.broadcast ? Json(*r.broadcast) : Json(nullptr)}};
}

// No step here reports a failure, but callers get a Result and check it. Each call draws a new id,
// so building the same payload twice gives two distinct messages.
Result<Envelope> new_signaling_message(std::string type, Json payload) {
  Envelope e;
  e.v = 1;
  e.t = std::move(type);
  e.id = message_id();
  e.ts = static_cast<std::int64_t>(now_unix_ms());
  e.d = std::move(payload);
  return e;
}

Result<Envelope> build_connect_request(const ConnectRequest& request) {
  return new_signaling_message("connect_request", to_json(request));
}

Result<Envelope> build_ice_candidate_message(const IceCandidate& candidate) {
  return new_signaling_message("ice_candidate", to_json(candidate));
}

Result<ConnectResponse> deserialize_connect_response(const Envelope& e) { return json::read<ConnectResponse>(e.d); }
Result<Sdp> deserialize_sdp(const Envelope& e) { return json::read<Sdp>(e.d); }
Result<IceCandidate> deserialize_ice_candidate(const Envelope& e) { return json::read<IceCandidate>(e.d); }
Result<ErrorPayload> deserialize_error_payload(const Envelope& e) { return json::read<ErrorPayload>(e.d); }
Result<WolResult> deserialize_wol_result(const Envelope& e) {
  // Runs before the read, so a repeated field is reported as an error instead of one of its values
  // being taken. The list is filled by deserialize_envelope; an envelope built in memory has had
  // no text to collect it from.
  if (auto repeated = json::refuse_repeated_fields<WolResult>(e.d_repeated_keys); !repeated)
    return std::unexpected(repeated.error());
  return json::read<WolResult>(e.d);
}

Error signaling_closed_error() { return Error("la conexión de signaling se cerró"); }

}  // namespace vostel::signaling
