// Sealed sending, and the bulk channel's file and tunnel messages of the device.

#include <array>
#include <utility>

#include "attempt.hpp"
#include "handler_table.hpp"
#include "attempt_sending.hpp"
#include "lenient_json.hpp"
#include "vostel/runtime/json.hpp"
#include "vostel/runtime/log.hpp"

namespace vostel::viewer_core::detail {

namespace {

using nlohmann::json;

// Unasked offers of one attempt that still get their refusal.
constexpr std::uint64_t kUnaskedOffersAnswered = 64;

// Goes out as the "d" of a "file.accept" with accepted set to false, so the device gets its
// refusal through the same message type that would carry an acceptance.
json refusal_payload(const std::string& id, const std::string& reason) {
  return {{"accepted", false}, {"reason", reason}, {"transfer_id", id}};
}

using JsonHandler = rt::Task<Status> (Attempt::*)(const json& d);
using BinaryHandler = rt::Task<Status> (Attempt::*)(const json& d, std::vector<std::uint8_t> raw);

}  // namespace

// --- sending --------------------------------------------------------------------------------------

rt::Task<Status> Attempt::send_control(json message) {
  // Callers must already be in a phase that has both session keys and a peer connection, since
  // neither pointer is tested here. on_command checks both before it runs a command.
  Secured& keys = *secured();
  co_return seal_and_send(*peer()->channels, rtc::ChannelId::Control, keys.ciphers.control_sealer, message);
}

rt::Task<Status> Attempt::send_input(json message) {
  // Same precondition as send_control. The sealer must be the one of the channel the frame travels
  // on: control, input and bulk each have their own.
  Secured& keys = *secured();
  co_return seal_and_send(*peer()->channels, rtc::ChannelId::Input, keys.ciphers.input_sealer, message);
}

rt::Task<Status> Attempt::send_bulk(ses::ControlMessage message) {
  // No raw part: the message goes out as JSON alone, through the same sealing path as file chunks.
  ses::ControlOutput output{std::move(message), std::nullopt};
  co_return co_await send_bulk_output(std::move(output));
}

// Unlike send_control, this tolerates a phase without keys or peer connection: the output is
// dropped and the call succeeds, so late file or tunnel work does not fail the attempt. A sealing
// or channel error is returned, and the callers pass it up.
rt::Task<Status> Attempt::send_bulk_output(ses::ControlOutput output) {
  Secured* keys = secured();
  ViewerPeer* current = peer();
  if (!keys || !current) co_return Status{};
  auto frame = seal_bulk(keys->ciphers.bulk_sealer, output);
  if (!frame) co_return fail(frame.error());
  co_return rtc::send_on_channel(*current->channels, rtc::ChannelId::Bulk, *frame);
}

// Sends the outputs in order and stops at the first failure. Progress is added only after a chunk
// was sent, and the batch yields at most one event, the latest one due: if the first and third of
// three chunks each make a report due, only the third's is shown.
rt::Task<Status> Attempt::send_bulk_outputs(std::vector<ses::ControlOutput> outputs) {
  std::optional<ProgressReport> due;
  for (auto& out : outputs) {
    const std::uint64_t chunk = out.raw ? out.raw->size() : 0;
    // The id and the chunk size are read before the output is moved into the send; afterwards they
    // could no longer be taken from it.
    const std::string id = chunk ? text_opt(field(field(out.json, "d"), "transfer_id")).value_or("") : std::string();
    if (auto sent = co_await send_bulk_output(std::move(out)); !sent) co_return sent;
    if (auto report = transfers_.progress.add(id, chunk)) due = std::move(report);
  }
  co_await report_progress(std::move(due));
  co_return Status{};
}

rt::Task<void> Attempt::report_progress(std::optional<ProgressReport> due) {
  // An empty value means that no report is due yet, so callers can pass on the result of
  // progress.add untested.
  if (!due) co_return;
  co_await report<ev::Transferencia>(std::move(due->transfer_id), std::move(due->nombre), std::move(due->sentido),
                                     due->enviados, due->total, "en_curso", std::nullopt);
}

// An upload that cannot go on (its file became short or unreadable) ends alone: the device is told,
// the user sees why, and the session goes on.
rt::Task<Status> Attempt::abandon_upload(const std::string& id, const Error& why) {
  // Cancelling first drops the pending verdict, so a "file.complete" that the device still sends
  // for this id is not reported as a second ending. Success is returned once the device has been
  // told; only a failed send reaches the caller as an error.
  transfers_.cancel(id);
  const std::string reason = why.to_string();
  if (auto sent = co_await send_bulk(ses::control_message("file.cancel", cancel_payload(id, reason))); !sent) co_return sent;
  co_await report<ev::Transferencia>(id, "", "sube", 0, 0, "error", reason);
  co_return Status{};
}

// --- tunnel data queue ----------------------------------------------------------------------------

rt::Task<Step> Attempt::on_tunnel_event(std::optional<ses::TunnelEvent> item) {
  // An event that arrives while there is no peer connection is consumed and dropped.
  if (!item || !peer()) co_return Flow::Continue;
  // The registry may turn an event into nothing to send, which is not an error. A failed send, in
  // contrast, is handed to the loop and ends the attempt.
  auto output = ses::tunnel_event_output(tunnels_.registry, std::move(*item));
  if (!output) co_return Flow::Continue;
  if (auto sent = co_await send_bulk_output(std::move(*output)); !sent) co_return fail(sent.error());
  co_return Flow::Continue;
}

// --- bulk channel from the device -----------------------------------------------------------------

rt::Task<Step> Attempt::on_bulk_frame(Secured& secured, const std::vector<std::uint8_t>& bytes) {
  // Each entry wraps its handler in read_then, which reads "d" into the record the handler takes,
  // so a handler never sees a malformed record. A new JSON message type needs an entry here.
  static constexpr HandlerTable<JsonHandler, 8> json_handlers{{
      {"file.offer", &Attempt::read_then<&Attempt::on_file_offer>},
      {"file.accept", &Attempt::read_then<&Attempt::on_file_accept>},
      {"file.ack", &Attempt::read_then<&Attempt::on_file_ack>},
      {"file.complete", &Attempt::read_then<&Attempt::on_file_complete>},
      {"file.cancel", &Attempt::read_then<&Attempt::on_file_cancel>},
      {"file.listing", &Attempt::read_then<&Attempt::on_file_listing>},
      {"tunnel.opened", &Attempt::read_then<&Attempt::on_tunnel_opened>},
      {"tunnel.close", &Attempt::read_then<&Attempt::on_tunnel_close>},
  }};
  // Kept apart because these handlers also take the raw bytes behind the JSON header. The frame's
  // kind picks the table, so a "file.chunk" sent as a plain JSON frame finds no handler and is
  // ignored.
  static constexpr HandlerTable<BinaryHandler, 2> binary_handlers{{
      {"file.chunk", &Attempt::read_then_raw<&Attempt::on_file_chunk>},
      {"tunnel.data", &Attempt::read_then_raw<&Attempt::on_tunnel_data>},
  }};
  auto& opener = secured.ciphers.bulk_opener;
  auto opened = crypto::open_frame(opener, bytes);
  if (!opened) co_return co_await on_unopened(rtc::ChannelId::Bulk, opener, bytes, opened.error().to_string());
  const auto& payload = opened->payload;
  // Stays a success when the type is in neither table, so an unknown message is skipped and the
  // attempt goes on.
  Status handled;
  if (opened->kind == crypto::FrameKind::Binary) {
    auto split = split_binary(payload);
    // A payload that does not split into header and raw bytes is skipped, while a header that
    // splits off but is not readable JSON fails the attempt.
    if (!split) co_return Flow::Continue;
    auto header = vostel::json::parse(split->header);
    if (!header) co_return fail(unreadable(rtc::ChannelId::Bulk, header.error()));
    const json& t = field(*header, "t");
    if (!t.is_string()) co_return Flow::Continue;
    const std::string type = t.get<std::string>();
    if (auto handler = handler_for(binary_handlers, type))
      handled = co_await (this->*handler)(field(*header, "d"), std::move(split->raw));
  } else {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    auto message = vostel::json::parse(text);
    if (!message) co_return fail(unreadable(rtc::ChannelId::Bulk, message.error()));
    const json& t = field(*message, "t");
    if (!t.is_string()) co_return Flow::Continue;
    const std::string type = t.get<std::string>();
    if (auto handler = handler_for(json_handlers, type)) {
      // The view points into the opened payload, which lives only as long as this call. It is set
      // for the handler's run, so that as_received can quote the device's own text, and cleared
      // right after so that nothing reads it later.
      handled_text_ = text;
      handled = co_await (this->*handler)(field(*message, "d"));
      handled_text_ = {};
    }
  }
  // A handler's error ends the whole attempt. Trouble that concerns one transfer or tunnel must
  // therefore be dealt with inside the handler, which then returns success, as abandon_upload
  // does.
  if (!handled) co_return fail(handled.error());
  co_return Flow::Continue;
}

// The first offer for a requested id uses the request up, so a second offer with the same id
// counts as unasked. Size and name are copied early because the offer itself is moved into the
// registry call.
rt::Task<Status> Attempt::on_file_offer(device::FileOffer m) {
  const std::string subject = std::move(m.subject);
  const std::uint64_t total = ses::parse_size(m.offer.size);
  const std::string name = m.offer.name;
  // Only what the user asked for may land in the downloads folder.
  if (transfers_.requested.erase(subject) == 0) {
    // A device that keeps offering is answered a few times, then ignored: answering (and logging)
    // each of a flood costs more than the flood, which then piles up in the channel's inbox.
    if (++transfers_.unasked > kUnaskedOffersAnswered) {
      // With the limit at 64, offers 1 to 64 are logged and refused, the 65th only writes this
      // warning, and from the 66th on nothing is logged or sent.
      if (transfers_.unasked == kUnaskedOffersAnswered + 1)
        log::warn("vostel_viewer_core", "el equipo ofrece archivos no pedidos sin parar; los siguientes se ignoran",
                  {{"rechazados", kUnaskedOffersAnswered}});
      co_return Status{};
    }
    log::warn("vostel_viewer_core", "archivo no pedido, rechazado", {{"transfer", subject}, {"nombre", name}});
    co_return co_await send_bulk(ses::control_message("file.accept", refusal_payload(subject, "no se pidió ese archivo")));
  }
  auto reply = co_await ses::on_file_offer(transfers_.registry, std::move(m.offer));
  // The reply built for the device also holds the decision, so both fields are read before it is
  // moved into the send.
  const bool accepted = is_true(field(field(reply, "d"), "accepted"));
  std::optional<std::string> refusal = text_opt(field(field(reply, "d"), "reason"));
  if (auto sent = co_await send_bulk(std::move(reply)); !sent) co_return sent;
  // A refused offer is over before it began: the user sees why, not a transfer under way.
  if (accepted) {
    // Opens the progress row that on_file_chunk adds to. A refused offer gets none.
    transfers_.progress.start(subject, name, "baja", total);
    co_await report<ev::Transferencia>(subject, name, "baja", 0, total, "en_curso", std::nullopt);
  } else {
    co_await report<ev::Transferencia>(subject, name, "baja", 0, total, "error", std::move(refusal));
  }
  co_return Status{};
}

rt::Task<Status> Attempt::on_file_accept(device::FileAccept m) {
  const std::string subject = device::subject_of(m);
  if (m.accepted) {
    // Acceptance starts the sending: the first chunks go out here, and on_file_ack asks for more
    // after each ack. If the file cannot be read, only this upload is given up and the session
    // stays.
    auto outputs = co_await ses::pump_file_chunks(transfers_.registry, subject);
    if (!outputs) co_return co_await abandon_upload(subject, outputs.error());
    co_return co_await send_bulk_outputs(std::move(*outputs));
  }
  // Also removes the id from the uploads awaiting a verdict, so a later "file.complete" for it is
  // not reported.
  transfers_.cancel(subject);
  co_await report<ev::Transferencia>(subject, "", "sube", 0, 0, "error",
                                     m.reason.value_or("el equipo remoto no lo aceptó"));
  co_return Status{};
}

rt::Task<Status> Attempt::on_file_ack(device::FileAck m) {
  const std::string subject = device::subject_of(m);
  auto outputs = co_await ses::on_file_ack(transfers_.registry, subject);
  if (!outputs) co_return co_await abandon_upload(subject, outputs.error());
  co_return co_await send_bulk_outputs(std::move(*outputs));
}

rt::Task<Status> Attempt::on_file_complete(device::FileComplete m) {
  const std::string subject = device::subject_of(m);
  // The transfer is over whatever the verdict, so its progress row goes first, in either
  // direction.
  transfers_.progress.forget(subject);
  if (ses::transfer_lookup(transfers_.registry, subject)) {
    // Here this side gives the verdict: the reply tells the device whether the file was saved, and
    // the same fields, read before the reply is moved, make up the user's event.
    auto reply = co_await ses::on_file_complete(transfers_.registry, subject);
    const bool ok = is_true(field(field(reply, "d"), "ok"));
    const std::string saved = text_opt(field(field(reply, "d"), "saved_as")).value_or("");
    std::optional<std::string> reason = text_opt(field(field(reply, "d"), "reason"));
    if (auto sent = co_await send_bulk(std::move(reply)); !sent) co_return sent;
    const std::string estado = ok ? "listo" : "error";
    // A failed write is the one verdict the user can act on (room on the disk): it says why.
    std::optional<std::string> motivo;
    // Any other reason still reaches the device in the reply, but the user's event then carries
    // none.
    if (reason && reason->starts_with(ses::kWriteFailed)) motivo = std::move(reason);
    co_await report<ev::Transferencia>(subject, saved, "baja", 0, 0, estado, std::move(motivo));
  } else if (transfers_.uploads.erase(subject) == 0) {
    // Not an upload still waiting for its verdict (a cancelled or unknown id): nothing to report.
    log::debug("vostel_viewer_core", "file.complete de una transferencia que no está en curso", {{"transfer", subject}});
  } else {
    // Reached only when the condition above has just removed the id from the pending uploads, so a
    // repeated "file.complete" is not reported twice. The verdict here is the device's own.
    const std::string estado = m.ok ? "listo" : "error";
    co_await report<ev::Transferencia>(subject, m.saved_as.value_or(""), "sube", 0, 0, estado, std::move(m.reason));
  }
  co_return Status{};
}

rt::Task<Status> Attempt::on_file_cancel(device::FileCancel m) {
  const std::string subject = device::subject_of(m);
  // No reply is sent, as the device has already ended the transfer on its side.
  transfers_.cancel(subject);
  co_await report<ev::Transferencia>(subject, "", "baja", 0, 0, "error", m.reason.value_or("cancelada"));
  co_return Status{};
}

rt::Task<Status> Attempt::on_file_listing(device::FileListing m) {
  // Takes the entries from the text of the message being handled, with the parsed value as the
  // fallback, so it has to run while handled_text_ is set. The path starts at the root of the
  // message, not at "d".
  RawJson entradas = as_received({"d", "entries"}, m.entries);
  co_await report<ev::Listado>(m.path.value_or(""), std::move(entradas));
  co_return Status{};
}

rt::Task<Status> Attempt::on_tunnel_opened(device::TunnelOpened m) {
  const std::string subject = device::subject_of(m);
  const bool ok = m.ok;
  OpenTunnel entry;
  // Copied before the entry may be erased below, so a failed tunnel is still reported with its
  // port and destination. An unknown id reports port 0 and no destination.
  if (auto it = tunnels_.open.find(subject); it != tunnels_.open.end()) entry = it->second;
  if (!ok) {
    // The local listener was opened by tunnel_open before the device answered, so a refusal has to
    // close it again.
    ses::close_tunnel(tunnels_.registry, subject);
    tunnels_.open.erase(subject);
  }
  co_await report<ev::Tunel>(subject, entry.local_port, entry.destino, ok, std::move(m.reason));
  co_return Status{};
}

rt::Task<Status> Attempt::on_tunnel_close(device::TunnelClose m) {
  const std::string subject = device::subject_of(m);
  // The registry and the open map describe the same tunnel and are cleared together. The device is
  // not answered and the user gets no event.
  ses::close_tunnel(tunnels_.registry, subject);
  tunnels_.open.erase(subject);
  co_return Status{};
}

rt::Task<Status> Attempt::on_file_chunk(device::FileChunk m, std::vector<std::uint8_t> raw) {
  const std::string id = std::move(m.transfer_id);
  // Taken before the bytes are moved into the registry call, for the progress count below.
  const std::uint64_t chunk = raw.size();
  auto result = co_await ses::on_file_chunk(transfers_.registry, id, std::move(raw));
  if (!result) {
    // The row is copied before it is forgotten, because the error event still needs its name and
    // total.
    ProgressReport row = transfers_.progress.find(id).value_or(ProgressReport{});
    transfers_.progress.forget(id);
    // The result is kept rather than returned at once, so the user's event goes out even when this
    // send fails. A rejected chunk by itself does not end the attempt.
    auto sent = co_await send_bulk(ses::control_message("file.cancel", cancel_payload(id, result.error().message())));
    // A failed write ends the download here: its row must not stay "en curso".
    if (result.error().message() == ses::kWriteFailed)
      co_await report<ev::Transferencia>(id, std::move(row.nombre), "baja", 0, row.total, "error",
                                         result.error().to_string());
    co_return sent;
  }
  co_await report_progress(transfers_.progress.add(id, chunk));
  // Not each chunk calls for an answer; when the registry gives one, it goes back on the bulk
  // channel.
  if (*result) co_return co_await send_bulk(std::move(**result));
  co_return Status{};
}

rt::Task<Status> Attempt::on_tunnel_data(device::TunnelData m, std::vector<std::uint8_t> raw) {
  // The tunnel id and the stream id together say where the bytes go. Delivery reports nothing
  // back, so this handler cannot fail the attempt.
  ses::deliver_tunnel_data(tunnels_.registry, m.tunnel_id, m.stream_id, std::move(raw));
  co_return Status{};
}

}  // namespace vostel::viewer_core::detail
