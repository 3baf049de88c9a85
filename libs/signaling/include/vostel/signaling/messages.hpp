/*
 * Maps each signaling payload between a C++ struct and the JSON in an envelope's "d". Payloads
 * that arrive have a Record at the bottom, which pairs JSON names with members for json::read;
 * payloads that leave have a hand-written to_json. Sdp and IceCandidate have both, so a field
 * added to either must go in both places. The builders call new_signaling_message with the type
 * name filled in. Registration runs in order: read a ServerHello, sign its nonce, send a
 * RegisterPayload, then read a RegisterOk or an ErrorPayload.
 */
#pragma once
// Payloads of the signaling messages: greeting, registration, keepalive and session set-up, with
// their builders and readers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vostel/runtime/error.hpp"
#include "vostel/runtime/json.hpp"
#include "vostel/signaling/envelope.hpp"

namespace vostel::signaling {

// ---- greeting and registration -------------------------------------------------------------

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  std::optional<std::int64_t> expires_at;
  // Compares member by member: the order of the urls counts, and an absent username differs from
  // an empty one.
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

struct ServerHello {
  std::string server_version;
  // Registration stops with an error unless this list holds the client's own protocol_version.
  std::vector<std::uint16_t> protocol_versions;
  // Base64 text. The client signs the decoded bytes, after register_prefix, not the text itself; a
  // nonce that doesn't decode ends the registration.
  std::string nonce;
  // Not used as it comes: keepalive_period clamps it to 30..60, so 0 gives a ping every 30 seconds
  // and 300 gives one every 60.
  std::uint32_t keepalive_secs = 0;
  std::vector<IceServer> ice_servers;
  std::int64_t server_time = 0;
};

// The client fills this by position, not by name. Most members are strings, so swapping two of
// them here would still compile and send each value under the other's key.
struct RegisterPayload {
  std::string role;
  std::uint16_t protocol_version = 1;
  std::string public_key;
  std::optional<std::string> device_id;
  // Base64 of the signature over the decoded nonce, made with the identity whose key is in
  // public_key.
  std::string signature;
  std::string name;
  std::string platform;
  std::string app_version;
  std::vector<std::string> capabilities;
};

// The answer that completes a registration. Its device_id and assigned flag are passed to the
// consumer in the Registered event.
struct RegisterOk {
  std::string device_id;
  bool assigned = false;
  std::uint32_t session_ttl_secs = 0;
};

Result<ServerHello> deserialize_server_hello(const json::Json& d);
Result<RegisterOk> deserialize_register_ok(const json::Json& d);
json::Json to_json(const RegisterPayload& payload);
// Doesn't sign anything: the signature must already be in the payload.
Result<Envelope> build_register_message(RegisterPayload payload);
json::Json ping_payload(std::uint64_t seq);

// ---- session set-up ------------------------------------------------------------------------

// The viewer's capability names, "novideo.v1" last when asked for a terminal only.
std::vector<std::string> viewer_capabilities(bool no_video);

struct ConnectRequest {
  std::string session_id;
  std::string viewer_public_key;
  std::string viewer_name;
  std::string mode;
  std::optional<std::string> one_time_code;  // an empty code counts as none
  std::vector<std::string> capabilities;
};

struct ConnectResponse {
  std::string session_id;
  bool accepted = false;
  std::optional<std::string> reason;
  std::optional<std::string> host_public_key;
  std::vector<std::string> capabilities;
  std::optional<std::uint64_t> retry_after_ms;
};

// Travels both ways with the same two keys. The struct doesn't say which kind of description it
// holds; only the envelope's "t" can tell.
struct Sdp {
  std::string session_id;
  std::string sdp;
};

// The two optional members are independent: either can be present without the other, and an index
// of 0 is a value, not an absence.
struct IceCandidate {
  std::string session_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_mline_index;
};

// Can arrive in place of register_ok; the client tells them apart by the envelope's "t" and puts
// code and message in the error it returns.
struct ErrorPayload {
  std::string code;
  std::string message;
  std::optional<std::string> ref_id;
};

// Only ever written: it has a to_json but no Record, so json::read has no field list for it here.
struct PresenceSubscribe {
  std::vector<std::string> device_ids;
};

struct WolRequest {
  std::string target_device_id;
  std::string mac;
  std::optional<std::string> broadcast;  // written as null when absent
};

struct WolResult {
  std::string target_device_id;
  bool sent = false;
  std::optional<std::string> reason;
};

json::Json to_json(const ConnectRequest& request);
json::Json to_json(const Sdp& sdp);
json::Json to_json(const IceCandidate& candidate);
json::Json to_json(const PresenceSubscribe& subscription);
json::Json to_json(const WolRequest& request);

// An outgoing envelope: fresh message id, current time, v 1, no "re", "to" or "from".
Result<Envelope> new_signaling_message(std::string type, json::Json payload);
// Uses the session_id already in the request, so the caller picks it beforehand and can match it
// against the one in the ConnectResponse. The envelope's own id is a separate, fresh one.
Result<Envelope> build_connect_request(const ConnectRequest& request);
Result<Envelope> build_ice_candidate_message(const IceCandidate& candidate);

// Each reads a copy of the envelope's "d".
Result<ConnectResponse> deserialize_connect_response(const Envelope& envelope);
Result<Sdp> deserialize_sdp(const Envelope& envelope);
Result<IceCandidate> deserialize_ice_candidate(const Envelope& envelope);
Result<ErrorPayload> deserialize_error_payload(const Envelope& envelope);
Result<WolResult> deserialize_wol_result(const Envelope& envelope);

// What a send reports once the signaling connection has closed.
Error signaling_closed_error();

}  // namespace vostel::signaling

namespace vostel::json {

// The strings in these Records are the wire names: renaming a C++ member is harmless, changing a
// string breaks the exchange with the server. The specializations must be visible before any code
// instantiates json::read for their types, which is why they sit in the same header as the
// structs.
template <>
struct Record<signaling::IceServer> {
  using R = signaling::IceServer;
  static constexpr std::string_view name = "IceServer";
  static constexpr auto fields = json::fields(field("urls", &R::urls), field("username", &R::username),
                                              field("credential", &R::credential), field("expires_at", &R::expires_at));
};

// ice_servers is the one field marked defaulted here. Its elements are read through
// Record<IceServer>, so that one has to stay declared above.
template <>
struct Record<signaling::ServerHello> {
  using R = signaling::ServerHello;
  static constexpr std::string_view name = "ServerHello";
  static constexpr auto fields =
      json::fields(field("server_version", &R::server_version), field("protocol_versions", &R::protocol_versions),
                   field("nonce", &R::nonce), field("keepalive_secs", &R::keepalive_secs),
                   field("ice_servers", &R::ice_servers, defaulted), field("server_time", &R::server_time));
};

// The two defaulted fields start as false and 0 in the struct; device_id has no such mark, as a
// registration without an id is of no use to the client.
template <>
struct Record<signaling::RegisterOk> {
  using R = signaling::RegisterOk;
  static constexpr std::string_view name = "RegisterOk";
  static constexpr auto fields = json::fields(field("device_id", &R::device_id), field("assigned", &R::assigned, defaulted),
                                              field("session_ttl_secs", &R::session_ttl_secs, defaulted));
};

// The optional members carry no mark of their own, unlike capabilities, a plain vector that is
// marked defaulted.
template <>
struct Record<signaling::ConnectResponse> {
  using R = signaling::ConnectResponse;
  static constexpr std::string_view name = "ConnectResponse";
  static constexpr auto fields =
      json::fields(field("session_id", &R::session_id), field("accepted", &R::accepted), field("reason", &R::reason),
                   field("host_public_key", &R::host_public_key), field("capabilities", &R::capabilities, defaulted),
                   field("retry_after_ms", &R::retry_after_ms));
};

template <>
struct Record<signaling::Sdp> {
  using R = signaling::Sdp;
  static constexpr std::string_view name = "Sdp";
  static constexpr auto fields = json::fields(field("session_id", &R::session_id), field("sdp", &R::sdp));
};

template <>
struct Record<signaling::IceCandidate> {
  using R = signaling::IceCandidate;
  static constexpr std::string_view name = "IceCandidate";
  static constexpr auto fields =
      json::fields(field("session_id", &R::session_id), field("candidate", &R::candidate),
                   field("sdp_mid", &R::sdp_mid), field("sdp_mline_index", &R::sdp_mline_index));
};

template <>
struct Record<signaling::ErrorPayload> {
  using R = signaling::ErrorPayload;
  static constexpr std::string_view name = "ErrorPayload";
  static constexpr auto fields =
      json::fields(field("code", &R::code), field("message", &R::message), field("ref_id", &R::ref_id));
};

template <>
struct Record<signaling::WolResult> {
  using R = signaling::WolResult;
  static constexpr std::string_view name = "WolResult";
  static constexpr auto fields =
      json::fields(field("target_device_id", &R::target_device_id), field("sent", &R::sent), field("reason", &R::reason));
};

}  // namespace vostel::json
