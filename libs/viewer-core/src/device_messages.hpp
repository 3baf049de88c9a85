/*
 * Gives each device message a typed record and one way to read it, read_message<M>. A record with
 * its own static read goes through that; any other is read from the field table in its Record
 * specialization, whose entries pair a key with a member and a reader that falls back instead of
 * failing. The order of the sections matters: the tables need the structs and the field helpers,
 * and FileOffer::read comes last because it needs the Record of the agent's offer to be declared
 * already.
 */
#pragma once
// The device's messages on the control and bulk channels, each a record read once from its "d" by
// the strict reader library before its handler runs. Most fields are lenient (see lenient_json.hpp):
// a missing field, or one of another type, reads as its fallback, and a "d" that is no object reads
// as the record's defaults. "file.offer" and "auth.challenge" are strict: a bad one fails the attempt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lenient_json.hpp"
#include "vostel/agent/session/transfer.hpp"
#include "vostel/crypto/auth.hpp"
#include "vostel/runtime/json.hpp"

namespace vostel::viewer_core::detail::device {

using nlohmann::json;

// --- control channel -------------------------------------------------------------------------------

struct SessionReady {
  // Kept as raw JSON of whatever type the device sent; null when the message has none, so check
  // the type before looking inside.
  json monitors;
  std::string active_monitor;
  json quality;
  std::string host_name;
  std::string platform;
};

struct SessionError {
  std::string message;
  bool fatal = false;
  // The same default stands in this record's field table. This one serves a "d" that is no object,
  // the table's one a "code" of the wrong type, so change both together.
  std::string code = "ERROR";
};

// The whole "d" is the report.
struct StatsReport {
  // Accepts any JSON value, null and arrays included. Having its own read keeps it off the lenient
  // path, where a "d" that is no object would be lost to the defaults.
  json report;
  static Result<StatsReport> read(const json& d) { return StatsReport{d}; }
};

struct TermOpened {
  std::string term_id;
  // Only a literal true sets it, so a reply without "ok" counts as not opened.
  bool ok = false;
  std::optional<std::string> reason;
};

struct TermData {
  std::string term_id;
  std::optional<std::string> data;  // base64; none: nothing to show
};

struct TermClose {
  std::string term_id;
};

struct ClipboardPush {
  // None when the text is missing or not a string; an empty string is a text and stays distinct
  // from none.
  std::optional<std::string> text;
};

struct AuthChallenge {
  // The challenge of the credential itself. It is the part that must be readable: without it the
  // whole message is refused.
  crypto::AuthChallenge challenge;
  // With the trust token's salt and parameters in place of the credential's, when the device offers
  // a token challenge; read at once, its error counts only if the token is used.
  std::optional<Result<crypto::AuthChallenge>> token_challenge;
  static Result<AuthChallenge> read(const json& d);
};

struct AuthOk {
  std::optional<std::string> trust_token;
  // None when missing, fractional or too large for a signed 64-bit value, so a token can arrive
  // without a usable expiry.
  std::optional<std::int64_t> trust_token_expires_at;
};

struct AuthFailed {
  // A missing, negative or fractional count also reads as 0, so 0 does not prove that the device
  // sent a zero.
  std::uint64_t attempts_left = 0;
  std::optional<std::int64_t> locked_until;
};

// --- bulk channel ------------------------------------------------------------------------------------

// A file or tunnel message names its transfer, else its tunnel.
template <class M>
std::string subject_of(const M& m) {
  // Presence decides, not content: an empty transfer_id still wins over a tunnel_id. With
  // {"transfer_id": 5, "tunnel_id": "t1"} the number reads as none and the subject is "t1"; with
  // neither id it is empty. M needs both ids as optionals, so FileChunk and TunnelData do not fit.
  if (m.transfer_id) return *m.transfer_id;
  if (m.tunnel_id) return *m.tunnel_id;
  return {};
}

struct FileOffer {
  std::string subject;  // as subject_of reads it, whatever form the offer came in
  agent::session::FileOffer offer;
  static Result<FileOffer> read(const json& d);
};

struct FileAccept {
  std::optional<std::string> transfer_id, tunnel_id;
  // Starts as false and turns true only on a literal true: "accepted": 1 or "accepted": "true"
  // leaves the transfer refused.
  bool accepted = false;
  std::optional<std::string> reason;
};

struct FileAck {
  std::optional<std::string> transfer_id, tunnel_id;
};

struct FileComplete {
  std::optional<std::string> transfer_id, tunnel_id;
  // Independent of saved_as and reason: each is read on its own, so a message can say ok without a
  // saved_as, or fail without a reason.
  bool ok = false;
  std::optional<std::string> saved_as;
  std::optional<std::string> reason;
};

struct FileCancel {
  std::optional<std::string> transfer_id, tunnel_id;
  std::optional<std::string> reason;
};

struct FileListing {
  std::optional<std::string> path;
  // Raw JSON, null when absent and not checked to be an array.
  json entries;
};

struct TunnelOpened {
  std::optional<std::string> transfer_id, tunnel_id;
  bool ok = false;
  std::optional<std::string> reason;
};

struct TunnelClose {
  std::optional<std::string> transfer_id, tunnel_id;
};

// The header of a binary frame; its bytes come beside it.
struct FileChunk {
  // A plain string, not an optional: a header without the id gives an empty one, which the handler
  // has to treat as naming no transfer.
  std::string transfer_id;
};

struct TunnelData {
  std::string tunnel_id;
  // A header without a stream_id, or with a negative one, is indistinguishable from one for stream
  // 0.
  std::uint64_t stream_id = 0;
};

// The record of a message's "d": its own reader for the strict ones, else the lenient record.
template <class M>
Result<M> read_message(const json& d) {
  // Chosen at compile time by whether M::read(d) is a valid call. Adding a static read to a record
  // therefore takes it off the lenient path altogether, including the handling of a "d" that is no
  // object.
  if constexpr (requires { M::read(d); }) {
    return M::read(d);
  } else {
    // For example, an AuthFailed whose "d" is null or [3] comes back with attempts_left 0 and no
    // locked_until, and not as an error.
    if (!d.is_object()) return M{};
    return vostel::json::read<M>(d);
  }
}

}  // namespace vostel::viewer_core::detail::device

// The lenient records: every field may be absent and none is refused, so reading an object never fails.
namespace vostel::viewer_core::detail::device::fields {

// The helpers below differ only in the reader they attach, and the member's type must match what
// that reader yields. The fallback is kept as a view inside a static constexpr table, so pass a
// literal or other static text.
template <class C>
constexpr auto text(std::string_view key, std::string C::*member, std::string_view fallback = {}) {
  return vostel::json::field(key, member, vostel::json::defaulted, lenient::TextOr{fallback});
}
// Tells an absent or mistyped text, read as none, from an empty one; use text where that
// difference does not matter.
template <class C>
constexpr auto opt_text(std::string_view key, std::optional<std::string> C::*member) {
  return vostel::json::field(key, member, vostel::json::defaulted, &lenient::text_if_any);
}
// Numbers and strings never count as true, so a malformed flag always falls to the negative
// answer.
template <class C>
constexpr auto flag(std::string_view key, bool C::*member) {
  return vostel::json::field(key, member, vostel::json::defaulted, &lenient::only_true);
}
// 9223372036854775807 is read, while 9223372036854775808, 1.5 and "12" all give none.
template <class C>
constexpr auto i64(std::string_view key, std::optional<std::int64_t> C::*member) {
  return vostel::json::field(key, member, vostel::json::defaulted, &lenient::i64_if_any);
}
// 7 reads as 7, while -3, 7.0 and "7" read as 0.
template <class C>
constexpr auto count(std::string_view key, std::uint64_t C::*member) {
  return vostel::json::field(key, member, vostel::json::defaulted, &lenient::count);
}
// Copies the value without checking its type, for parts whose shape is left to the handler.
template <class C>
constexpr auto any(std::string_view key, json C::*member) {
  return vostel::json::field(key, member, vostel::json::defaulted, &lenient::any);
}

}  // namespace vostel::viewer_core::detail::device::fields

namespace vostel::json {

namespace device_fields = viewer_core::detail::device::fields;

// The strict table: its entries have neither defaulted nor a lenient reader, so a field that does
// not fit its member's type is an error. Adding one of the device_fields helpers here would let a
// bad offer through with a fallback.
template <>
struct Record<agent::session::FileOffer> {
  using F = agent::session::FileOffer;
  static constexpr std::string_view name = "FileOffer";
  // The other records here leave this off. FileOffer::read passes "d" on whatever its shape, so
  // one that is no object reaches the library reader instead of becoming defaults.
  static constexpr bool array_form = true;
  static constexpr auto fields = json::fields(json::field("transfer_id", &F::transfer_id), json::field("name", &F::name),
                                              json::field("size", &F::size), json::field("hash", &F::hash),
                                              json::field("chunk_size", &F::chunk_size), json::field("purpose", &F::purpose),
                                              json::field("dest_path", &F::dest_path));
};

template <>
struct Record<viewer_core::detail::device::SessionReady> {
  using F = viewer_core::detail::device::SessionReady;
  static constexpr std::string_view name = "SessionReady";
  // Through read_message an array never gets as far as this table, since anything but an object
  // has already been answered with defaults.
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(
      device_fields::any("monitors", &F::monitors),
      device_fields::text("active_monitor", &F::active_monitor),
      device_fields::any("quality", &F::quality),
      device_fields::text("host_name", &F::host_name),
      device_fields::text("platform", &F::platform));
};
template <>
struct Record<viewer_core::detail::device::SessionError> {
  using F = viewer_core::detail::device::SessionError;
  // The "ERROR" below is used when "code" holds another type; it must stay equal to the member's
  // initializer.
  static constexpr std::string_view name = "SessionError";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(
      device_fields::text("message", &F::message),
      device_fields::flag("fatal", &F::fatal),
      device_fields::text("code", &F::code, "ERROR"));
};
template <>
struct Record<viewer_core::detail::device::TermOpened> {
  using F = viewer_core::detail::device::TermOpened;
  static constexpr std::string_view name = "TermOpened";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(
      device_fields::text("term_id", &F::term_id),
      device_fields::flag("ok", &F::ok),
      device_fields::opt_text("reason", &F::reason));
};
template <>
struct Record<viewer_core::detail::device::TermData> {
  using F = viewer_core::detail::device::TermData;
  static constexpr std::string_view name = "TermData";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(
      device_fields::text("term_id", &F::term_id),
      device_fields::opt_text("data", &F::data));
};
template <>
struct Record<viewer_core::detail::device::TermClose> {
  using F = viewer_core::detail::device::TermClose;
  static constexpr std::string_view name = "TermClose";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(device_fields::text("term_id", &F::term_id));
};
template <>
struct Record<viewer_core::detail::device::ClipboardPush> {
  using F = viewer_core::detail::device::ClipboardPush;
  static constexpr std::string_view name = "ClipboardPush";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(device_fields::opt_text("text", &F::text));
};
template <>
struct Record<viewer_core::detail::device::AuthOk> {
  using F = viewer_core::detail::device::AuthOk;
  static constexpr std::string_view name = "AuthOk";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(
      device_fields::opt_text("trust_token", &F::trust_token),
      device_fields::i64("trust_token_expires_at", &F::trust_token_expires_at));
};
template <>
struct Record<viewer_core::detail::device::AuthFailed> {
  using F = viewer_core::detail::device::AuthFailed;
  // The two numbers use different readers: a bad attempts_left becomes 0, while a bad locked_until
  // becomes none, so no lock time is ever invented.
  static constexpr std::string_view name = "AuthFailed";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(
      device_fields::count("attempts_left", &F::attempts_left),
      device_fields::i64("locked_until", &F::locked_until));
};
template <>
struct Record<viewer_core::detail::device::FileAccept> {
  using F = viewer_core::detail::device::FileAccept;
  // Both ids are listed in this and the other tables whose records go to subject_of; leaving one
  // out would make messages that carry only that id lose their subject.
  static constexpr std::string_view name = "FileAccept";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(
      device_fields::opt_text("transfer_id", &F::transfer_id),
      device_fields::opt_text("tunnel_id", &F::tunnel_id),
      device_fields::flag("accepted", &F::accepted),
      device_fields::opt_text("reason", &F::reason));
};
template <>
struct Record<viewer_core::detail::device::FileAck> {
  using F = viewer_core::detail::device::FileAck;
  static constexpr std::string_view name = "FileAck";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(
      device_fields::opt_text("transfer_id", &F::transfer_id),
      device_fields::opt_text("tunnel_id", &F::tunnel_id));
};
template <>
struct Record<viewer_core::detail::device::FileComplete> {
  using F = viewer_core::detail::device::FileComplete;
  static constexpr std::string_view name = "FileComplete";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(
      device_fields::opt_text("transfer_id", &F::transfer_id),
      device_fields::opt_text("tunnel_id", &F::tunnel_id),
      device_fields::flag("ok", &F::ok),
      device_fields::opt_text("saved_as", &F::saved_as),
      device_fields::opt_text("reason", &F::reason));
};
template <>
struct Record<viewer_core::detail::device::FileCancel> {
  using F = viewer_core::detail::device::FileCancel;
  static constexpr std::string_view name = "FileCancel";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(
      device_fields::opt_text("transfer_id", &F::transfer_id),
      device_fields::opt_text("tunnel_id", &F::tunnel_id),
      device_fields::opt_text("reason", &F::reason));
};
template <>
struct Record<viewer_core::detail::device::FileListing> {
  using F = viewer_core::detail::device::FileListing;
  static constexpr std::string_view name = "FileListing";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(
      device_fields::opt_text("path", &F::path),
      device_fields::any("entries", &F::entries));
};
template <>
struct Record<viewer_core::detail::device::TunnelOpened> {
  using F = viewer_core::detail::device::TunnelOpened;
  static constexpr std::string_view name = "TunnelOpened";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(
      device_fields::opt_text("transfer_id", &F::transfer_id),
      device_fields::opt_text("tunnel_id", &F::tunnel_id),
      device_fields::flag("ok", &F::ok),
      device_fields::opt_text("reason", &F::reason));
};
template <>
struct Record<viewer_core::detail::device::TunnelClose> {
  using F = viewer_core::detail::device::TunnelClose;
  static constexpr std::string_view name = "TunnelClose";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(
      device_fields::opt_text("transfer_id", &F::transfer_id),
      device_fields::opt_text("tunnel_id", &F::tunnel_id));
};
template <>
struct Record<viewer_core::detail::device::FileChunk> {
  using F = viewer_core::detail::device::FileChunk;
  // The id uses text rather than opt_text because the member is a plain string.
  static constexpr std::string_view name = "FileChunk";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(device_fields::text("transfer_id", &F::transfer_id));
};
template <>
struct Record<viewer_core::detail::device::TunnelData> {
  using F = viewer_core::detail::device::TunnelData;
  static constexpr std::string_view name = "TunnelData";
  static constexpr bool array_form = false;
  static constexpr auto fields = json::fields(
      device_fields::text("tunnel_id", &F::tunnel_id),
      device_fields::count("stream_id", &F::stream_id));
};

}  // namespace vostel::json

namespace vostel::viewer_core::detail::device {

// Reads the whole offer first and looks for the subject only once that has succeeded, so a refused
// offer yields no subject. The library's error is kept as the cause under this message's own text.
inline Result<FileOffer> FileOffer::read(const json& d) {
  auto offer = vostel::json::read<agent::session::FileOffer>(d);
  if (!offer) return fail(Error("file.offer inválido", offer.error()));
  // Looked up by key in "d" with the precedence of subject_of. A "d" that is no object has no
  // keys, so its subject is empty.
  std::string subject = text_opt(field(d, "transfer_id")).value_or(text_opt(field(d, "tunnel_id")).value_or(""));
  return FileOffer{std::move(subject), std::move(*offer)};
}

// Two readings of one message: the credential's challenge decides whether the message is accepted,
// and the token's is stored with its own outcome. token_challenge thus has three states: none
// offered, read, or offered but unreadable.
inline Result<AuthChallenge> AuthChallenge::read(const json& d) {
  auto challenge = crypto::read_auth_challenge(d);
  if (!challenge) return fail(challenge.error());
  AuthChallenge message{std::move(*challenge), std::nullopt};
  // Refers into d or to a shared null, never into the copy made below, so changing the copy leaves
  // tc intact.
  const json& tc = field(d, "token_challenge");
  if (!tc.is_null()) {
    // The token's challenge shares every other field with the credential's, so it is built from
    // the full message with just the two values replaced.
    json copy = d;
    if (copy.is_object()) {
      // A salt or params missing from tc becomes null here instead of keeping the credential's
      // value, so the two sets are never mixed.
      copy["salt"] = field(tc, "salt");
      copy["params"] = field(tc, "params");
    }
    // An error is stored, not returned: a bad token challenge must not stop a login that uses the
    // credential.
    message.token_challenge = crypto::read_auth_challenge(copy);
  }
  return message;
}

}  // namespace vostel::viewer_core::detail::device
