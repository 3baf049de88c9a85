// Sealed sending, the bulk channel's file and tunnel messages, and the user's session commands.

#include <filesystem>

#include <boost/asio/this_coro.hpp>

#include "attempt_state.hpp"
#include "lenient_json.hpp"
#include "message_runs.hpp"
#include "vostel/agent/rtc/peer.hpp"
#include "vostel/crypto/base64.hpp"
#include "vostel/runtime/blocking.hpp"
#include "vostel/runtime/json.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/signaling/ids.hpp"

template <>
struct vostel::json::Record<vostel::agent::session::FileOffer> {
  using F = vostel::agent::session::FileOffer;
  static constexpr std::string_view name = "FileOffer";
  static constexpr bool array_form = true;
  static constexpr auto fields = json::fields(json::field("transfer_id", &F::transfer_id), json::field("name", &F::name),
                                              json::field("size", &F::size), json::field("hash", &F::hash),
                                              json::field("chunk_size", &F::chunk_size), json::field("purpose", &F::purpose),
                                              json::field("dest_path", &F::dest_path));
};

namespace vostel::viewer_core::detail {

namespace {

using nlohmann::json;

json file_request_payload(const std::string& path, const std::string& id) { return {{"path", path}, {"transfer_id", id}}; }
json file_cancel_payload(const std::string& id) { return {{"reason", "cancelado por el usuario"}, {"transfer_id", id}}; }
json tunnel_open_payload(std::uint16_t port, const std::string& host, std::uint16_t remote_port, const std::string& id) {
  return {{"local_port", port}, {"remote_host", host}, {"remote_port", remote_port}, {"tunnel_id", id}};
}
json tunnel_id_payload(const std::string& id) { return {{"tunnel_id", id}}; }
json cancel_payload(const std::string& id, const std::string& reason) { return {{"reason", reason}, {"transfer_id", id}}; }
json refusal_payload(const std::string& id, const std::string& reason) {
  return {{"accepted", false}, {"reason", reason}, {"transfer_id", id}};
}


std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class T>
json opt_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// The final component of a local path when it is a plain name.
std::string plain_file_name(const std::string& path) {
  std::filesystem::path p(path);
  if (!path.empty() && path.back() == '/') p = std::filesystem::path(path.substr(0, path.find_last_not_of('/') + 1));
  auto name = p.filename().string();
  if (name == ".." || name == "." || name == "/") return {};
  return name;
}

// The size of the sealed frame a JSON message would make, when that is more than one data-channel
// message holds. Such a message is never sent: the channel would refuse it and end the attempt.
std::optional<std::size_t> oversized_frame(const json& message) {
  const std::size_t frame = vostel::json::write(message).size() + crypto::frame_overhead;
  if (frame > rtc::max_message_bytes) return frame;
  return std::nullopt;
}

std::string not_sent_text(const SessionCommand& command, std::size_t frame) {
  return "la orden " + std::string(command_name(command)) + " no se mandó: el mensaje de " + std::to_string(frame) +
         " bytes supera el máximo de " + std::to_string(rtc::max_message_bytes);
}

// Where a piece of terminal input may end: not inside a UTF-8 sequence, when that can be avoided.
std::size_t piece_end(const std::string& text, std::size_t from, std::size_t piece) {
  std::size_t end = std::min(text.size(), from + piece);
  if (end == text.size()) return end;
  std::size_t back = end;
  for (int i = 0; i < 3 && back > from + 1 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80; ++i) --back;
  return (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80 ? end : back;
}

}  // namespace

rt::Task<Status> Attempt::send_sealed_json(rtc::ChannelId channel, crypto::FrameSealer& sealer, json message) {
  const std::string text = vostel::json::write(message);
  auto frame = crypto::seal_frame(sealer, crypto::FrameKind::Json, as_bytes(text));
  if (!frame) co_return fail(frame.error().to_error());
  co_return rtc::send_on_channel(*peer_->channels, channel, *frame);
}

rt::Task<Status> Attempt::send_bulk_message(ses::ControlOutput output) {
  if (!bulk_sealer_ || !peer_) co_return Status{};
  const std::string text = vostel::json::write(output.json);
  crypto::CryptoResult<crypto::Bytes> frame;
  if (!output.raw) {
    frame = crypto::seal_frame(*bulk_sealer_, crypto::FrameKind::Json, as_bytes(text));
  } else {
    if (text.size() > 65535) co_return fail(crypto::CryptoError::of(crypto::CryptoError::Kind::MalformedFrame).to_error());
    std::vector<std::uint8_t> plain;
    plain.reserve(2 + text.size() + output.raw->size());
    plain.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    plain.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
    plain.insert(plain.end(), text.begin(), text.end());
    plain.insert(plain.end(), output.raw->begin(), output.raw->end());
    frame = crypto::seal_frame(*bulk_sealer_, crypto::FrameKind::Binary, plain);
  }
  if (!frame) co_return fail(frame.error().to_error());
  co_return rtc::send_on_channel(*peer_->channels, rtc::ChannelId::Bulk, *frame);
}

rt::Task<Status> Attempt::send_bulk_outputs(std::vector<ses::ControlOutput> outputs) {
  std::optional<ProgressReport> due;
  for (auto& out : outputs) {
    const std::uint64_t chunk = out.raw ? out.raw->size() : 0;
    const std::string id = chunk ? text_opt(field(field(out.json, "d"), "transfer_id")).value_or("") : std::string();
    if (auto sent = co_await send_bulk_message(std::move(out)); !sent) co_return sent;
    if (auto report = progress_.add(id, chunk)) due = std::move(report);
  }
  co_await report_progress(std::move(due));
  co_return Status{};
}

rt::Task<void> Attempt::report_progress(std::optional<ProgressReport> due) {
  if (!due) co_return;
  co_await report<ev::Transferencia>(std::move(due->transfer_id), std::move(due->nombre), std::move(due->sentido),
                                     due->enviados, due->total, "en_curso", std::nullopt);
}

// An upload that cannot go on (its file became short or unreadable) ends alone: the device is told,
// the user sees why, and the session goes on.
rt::Task<Status> Attempt::abandon_upload(const std::string& id, const Error& why) {
  uploads_.erase(id);
  progress_.forget(id);
  ses::cancel_transfer(*transfers_, id);
  const std::string reason = why.to_string();
  ses::ControlMessage cancel = ses::control_message("file.cancel", cancel_payload(id, reason));
  ses::ControlOutput out = control_output(std::move(cancel), std::nullopt);
  if (auto sent = co_await send_bulk_message(std::move(out)); !sent) co_return sent;
  co_await report<ev::Transferencia>(id, "", "sube", 0, 0, "error", reason);
  co_return Status{};
}

// --- tunnel data queue -----------------------------------------------------------------------

rt::Task<Step> Attempt::on_tunnel_event(std::optional<ses::TunnelEvent> item) {
  if (!item || !peer_) co_return Flow::Continue;
  auto output = ses::tunnel_event_output(*tunnels_, std::move(*item));
  if (!output) co_return Flow::Continue;
  if (auto sent = co_await send_bulk_message(std::move(*output)); !sent) co_return fail(sent.error());
  co_return Flow::Continue;
}

// --- bulk channel from the device ------------------------------------------------------------

rt::Task<Step> Attempt::dispatch_control_message(const std::vector<std::uint8_t>& bytes) {
  auto opened = crypto::open_frame(*bulk_opener_, bytes);
  if (!opened) co_return co_await on_unopened(rtc::ChannelId::Bulk, *bulk_opener_, bytes, opened.error().to_string());
  const auto& payload = opened->payload;
  Status handled;
  if (opened->kind == crypto::FrameKind::Binary) {
    if (payload.size() < 2) co_return Flow::Continue;
    const std::size_t len = (std::size_t(payload[0]) << 8) | payload[1];
    if (payload.size() < 2 + len) co_return Flow::Continue;
    auto header = vostel::json::parse(std::string_view(reinterpret_cast<const char*>(payload.data() + 2), len));
    if (!header) co_return fail(unreadable(rtc::ChannelId::Bulk, header.error()));
    std::vector<std::uint8_t> raw(payload.begin() + 2 + static_cast<std::ptrdiff_t>(len), payload.end());
    handled = co_await on_bulk_binary(*header, std::move(raw));
  } else {
    auto message = vostel::json::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!message) co_return fail(unreadable(rtc::ChannelId::Bulk, message.error()));
    handled = co_await on_bulk_json(*message);
  }
  if (!handled) co_return fail(handled.error());
  co_return Flow::Continue;
}

rt::Task<Status> Attempt::on_bulk_json(const json& message) {
  const json& t = field(message, "t");
  const json& d = field(message, "d");
  std::string subject;
  if (auto v = text_opt(field(d, "transfer_id"))) subject = *v;
  else if (auto w = text_opt(field(d, "tunnel_id"))) subject = *w;
  if (!t.is_string()) co_return Status{};
  const std::string type = t.get<std::string>();

  if (type == "file.offer") {
    auto offer = vostel::json::read<ses::FileOffer>(d);
    if (!offer) co_return fail(Error("file.offer inválido", offer.error()));
    const std::uint64_t total = ses::parse_size(offer->size);
    const std::string name = offer->name;
    // Only what the user asked for may land in the downloads folder.
    if (requested_files_.erase(subject) == 0) {
      log::warn("vostel_viewer_core", "archivo no pedido, rechazado", {{"transfer", subject}, {"nombre", name}});
      ses::ControlMessage refusal = ses::control_message("file.accept", refusal_payload(subject, "no se pidió ese archivo"));
      ses::ControlOutput out = control_output(std::move(refusal), std::nullopt);
      co_return co_await send_bulk_message(std::move(out));
    }
    auto reply = co_await ses::on_file_offer(*transfers_, std::move(*offer));
    const bool accepted = is_true(field(field(reply, "d"), "accepted"));
    std::optional<std::string> refusal = text_opt(field(field(reply, "d"), "reason"));
    ses::ControlOutput out = control_output(std::move(reply), std::nullopt);
    if (auto sent = co_await send_bulk_message(std::move(out)); !sent) co_return sent;
    // A refused offer is over before it began: the user sees why, not a transfer under way.
    if (accepted) {
      progress_.start(subject, name, "baja", total);
      co_await report<ev::Transferencia>(subject, name, "baja", 0, total, "en_curso", std::nullopt);
    }
    else
      co_await report<ev::Transferencia>(subject, name, "baja", 0, total, "error", std::move(refusal));
  } else if (type == "file.accept") {
    if (is_true(field(d, "accepted"))) {
      auto outputs = co_await ses::pump_file_chunks(*transfers_, subject);
      if (!outputs) co_return co_await abandon_upload(subject, outputs.error());
      co_return co_await send_bulk_outputs(std::move(*outputs));
    }
    ses::cancel_transfer(*transfers_, subject);
    uploads_.erase(subject);
    progress_.forget(subject);
    co_await report<ev::Transferencia>(subject, "", "sube", 0, 0, "error",
                                       text_opt(field(d, "reason")).value_or("el equipo remoto no lo aceptó"));
  } else if (type == "file.ack") {
    auto outputs = co_await ses::on_file_ack(*transfers_, subject);
    if (!outputs) co_return co_await abandon_upload(subject, outputs.error());
    co_return co_await send_bulk_outputs(std::move(*outputs));
  } else if (type == "file.complete") {
    progress_.forget(subject);
    if (ses::transfer_lookup(*transfers_, subject)) {
      auto reply = co_await ses::on_file_complete(*transfers_, subject);
      const bool ok = is_true(field(field(reply, "d"), "ok"));
      const std::string saved = text_opt(field(field(reply, "d"), "saved_as")).value_or("");
      ses::ControlOutput out = control_output(std::move(reply), std::nullopt);
      if (auto sent = co_await send_bulk_message(std::move(out)); !sent) co_return sent;
      co_await report<ev::Transferencia>(subject, saved, "baja", 0, 0, ok ? "listo" : "error", std::nullopt);
    } else if (uploads_.erase(subject) == 0) {
      // Not an upload still waiting for its verdict (a cancelled or unknown id): nothing to report.
      log::debug("vostel_viewer_core", "file.complete de una transferencia que no está en curso", {{"transfer", subject}});
    } else {
      co_await report<ev::Transferencia>(subject, text_opt(field(d, "saved_as")).value_or(""), "sube", 0, 0,
                                         is_true(field(d, "ok")) ? "listo" : "error", text_opt(field(d, "reason")));
    }
  } else if (type == "file.cancel") {
    ses::cancel_transfer(*transfers_, subject);
    uploads_.erase(subject);
    progress_.forget(subject);
    co_await report<ev::Transferencia>(subject, "", "baja", 0, 0, "error",
                                       text_opt(field(d, "reason")).value_or("cancelada"));
  } else if (type == "file.listing") {
    co_await report<ev::Listado>(text_opt(field(d, "path")).value_or(""), field(d, "entries"));
  } else if (type == "tunnel.opened") {
    const bool ok = is_true(field(d, "ok"));
    OpenTunnel entry;
    if (auto it = open_tunnels_.find(subject); it != open_tunnels_.end()) entry = it->second;
    if (!ok) {
      ses::close_tunnel(*tunnels_, subject);
      open_tunnels_.erase(subject);
    }
    co_await report<ev::Tunel>(subject, entry.local_port, entry.destino, ok, text_opt(field(d, "reason")));
  } else if (type == "tunnel.close") {
    ses::close_tunnel(*tunnels_, subject);
    open_tunnels_.erase(subject);
  }
  co_return Status{};
}

rt::Task<Status> Attempt::on_bulk_binary(const json& message, std::vector<std::uint8_t> raw) {
  const json& t = field(message, "t");
  const json& d = field(message, "d");
  if (!t.is_string()) co_return Status{};
  const std::string type = t.get<std::string>();
  if (type == "file.chunk") {
    const std::string id = text_opt(field(d, "transfer_id")).value_or("");
    const std::uint64_t chunk = raw.size();
    auto result = co_await ses::on_file_chunk(*transfers_, id, std::move(raw));
    if (result) co_await report_progress(progress_.add(id, chunk));
    if (!result) {
      progress_.forget(id);
      ses::ControlMessage cancel = ses::control_message("file.cancel", cancel_payload(id, result.error().message()));
      ses::ControlOutput out = control_output(std::move(cancel), std::nullopt);
      co_return co_await send_bulk_message(std::move(out));
    }
    if (*result) {
      ses::ControlOutput out = control_output(std::move(**result), std::nullopt);
      co_return co_await send_bulk_message(std::move(out));
    }
  } else if (type == "tunnel.data") {
    const std::string tunnel_id = text_opt(field(d, "tunnel_id")).value_or("");
    const json& sid = field(d, "stream_id");
    std::uint64_t stream_id = 0;
    if (sid.is_number_unsigned()) stream_id = sid.get<std::uint64_t>();
    else if (sid.is_number_integer() && sid.get<std::int64_t>() >= 0) stream_id = static_cast<std::uint64_t>(sid.get<std::int64_t>());
    ses::deliver_tunnel_data(*tunnels_, tunnel_id, stream_id, std::move(raw));
  }
  co_return Status{};
}

// --- session commands ------------------------------------------------------------------------

rt::Task<Step> Attempt::handle_command(std::optional<SessionCommand> command) {
  if (!command || !control_sealer_ || !peer_) co_return Flow::Continue;
  if (auto sent = co_await run_command(std::move(*command)); !sent) co_return fail(sent.error());
  co_return Flow::Continue;
}

namespace {

enum class Path { Control, Input, Bulk };

struct Outgoing {
  Path path = Path::Control;
  std::string type;
  json d;
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using Plain = std::optional<Outgoing>;

// The message of a command that needs no local action first, by the command's type (a command
// type without its line here does not compile). Built outside any coroutine: g++ 12 mishandles
// braced JSON literals inside co_await expressions.
Plain plain_message(SessionCommand& command) {
  return std::visit(
      Overloaded{
          [](cmd::Display& c) -> Plain {
            return Outgoing{Path::Control, "display.select",
                            {{"encode_visible_only", false}, {"mode", c.mode}, {"monitor", opt_json(c.monitor)}}};
          },
          [](cmd::Quality& c) -> Plain {
            return Outgoing{Path::Control, "quality.set",
                            {{"adaptive", opt_json(c.adaptive)}, {"bitrate_kbps", opt_json(c.bitrate_kbps)}, {"fps", opt_json(c.fps)}}};
          },
          [](cmd::Input& c) -> Plain {
            auto& b = c.batch;
            json events = json::array();
            for (auto& e : b.events) events.push_back(std::move(e));
            return Outgoing{Path::Input, "input.batch", {{"events", std::move(events)}, {"monitor", b.monitor}, {"t0", b.t0}}};
          },
          [](cmd::TermOpen& c) -> Plain {
            return Outgoing{Path::Control, "term.open",
                            {{"cols", c.cols}, {"elevated", c.elevated}, {"rows", c.rows}, {"shell", c.shell}, {"term_id", c.term_id}}};
          },
          [](cmd::TermResize& c) -> Plain {
            return Outgoing{Path::Control, "term.resize", {{"cols", c.cols}, {"rows", c.rows}, {"term_id", c.term_id}}};
          },
          [](cmd::TermClose& c) -> Plain { return Outgoing{Path::Control, "term.close", {{"term_id", c.term_id}}}; },
          [](cmd::ClipboardPolicy& c) -> Plain {
            return Outgoing{Path::Control, "clipboard.policy", {{"direction", c.direction}}};
          },
          [](cmd::ClipboardPush& c) -> Plain { return Outgoing{Path::Control, "clipboard.push", {{"text", c.text}}}; },
          [](cmd::FileList& c) -> Plain { return Outgoing{Path::Bulk, "file.list", {{"path", c.path}}}; },
          [](cmd::InputSpecial& c) -> Plain { return Outgoing{Path::Control, "input.special", {{"action", c.action}}}; },
          [](cmd::AnnotBegin& c) -> Plain { return Outgoing{Path::Control, "annot.begin", {{"monitor", c.monitor}}}; },
          [](cmd::AnnotStroke& c) -> Plain {
            json points = json::array();
            for (auto [x, y] : c.points) {
              auto coord = [](float v) { return std::isfinite(v) ? json(static_cast<double>(v)) : json(nullptr); };
              points.push_back({{"x", coord(x)}, {"y", coord(y)}});
            }
            return Outgoing{Path::Control, "annot.stroke",
                            {{"color", c.color}, {"points", std::move(points)}, {"stroke_id", c.stroke_id}, {"tool", c.tool}, {"width", 3.0}}};
          },
          [](cmd::AnnotClear&) -> Plain { return Outgoing{Path::Control, "annot.clear", json::object()}; },
          [](cmd::AnnotEnd&) -> Plain { return Outgoing{Path::Control, "annot.end", json::object()}; },
          [](cmd::InputState& c) -> Plain {
            return Outgoing{Path::Control, "input.state", {{"local_input_blocked", c.local_input_blocked}}};
          },
          // These need the session's state first: run_command handles them.
          [](cmd::TermInput&) -> Plain { return std::nullopt; },
          [](cmd::FileSend&) -> Plain { return std::nullopt; },
          [](cmd::FileGet&) -> Plain { return std::nullopt; },
          [](cmd::FileCancel&) -> Plain { return std::nullopt; },
          [](cmd::TunnelOpen&) -> Plain { return std::nullopt; },
          [](cmd::TunnelClose&) -> Plain { return std::nullopt; },
      },
      command);
}

}  // namespace

// A list-carrying message too big for one data-channel message goes as several, in order: each
// with the same other fields and a consecutive run of the list.
rt::Task<Status> Attempt::send_in_runs(SessionCommand command, std::optional<std::size_t> stroke_overlap) {
  auto out = plain_message(command);
  if (!out) co_return Status{};
  const char* list_key = stroke_overlap ? "points" : "events";
  json items = std::move(out->d[list_key]);
  out->d[list_key] = json::array();
  const std::size_t base = vostel::json::write(ses::control_message(out->type, out->d)).size() + crypto::frame_overhead;
  std::vector<std::size_t> sizes;
  sizes.reserve(items.size());
  for (const auto& item : items) sizes.push_back(vostel::json::write(item).size());
  auto runs = fitting_runs(base, sizes, rtc::max_message_bytes, stroke_overlap.value_or(0));
  if (!runs) {
    std::size_t whole = base;
    for (auto n : sizes) whole += n + 1;
    co_await report<ev::Aviso>("orden_demasiado_grande", not_sent_text(command, whole));
    co_return Status{};
  }
  const std::string stroke_id = stroke_overlap ? out->d["stroke_id"].get<std::string>() : std::string();
  for (std::size_t r = 0; r < runs->size(); ++r) {
    const auto [first, last] = (*runs)[r];
    json d = out->d;
    d[list_key] = json(items.begin() + static_cast<std::ptrdiff_t>(first), items.begin() + static_cast<std::ptrdiff_t>(last));
    // The later pieces of a stroke are strokes of their own, continuing where the one before ended.
    if (stroke_overlap && r > 0) d["stroke_id"] = stroke_id + "-" + std::to_string(r);
    ses::ControlMessage message = ses::control_message(out->type, std::move(d));
    Status sent;
    if (out->path == Path::Control) sent = co_await send_sealed_json(rtc::ChannelId::Control, *control_sealer_, std::move(message));
    else if (input_sealer_) sent = co_await send_sealed_json(rtc::ChannelId::Input, *input_sealer_, std::move(message));
    if (!sent) co_return sent;
  }
  co_return Status{};
}

rt::Task<Status> Attempt::run_command(SessionCommand command) {
  if (auto* c = std::get_if<cmd::TermInput>(&command)) co_return co_await term_input(*c);
  if (std::holds_alternative<cmd::Input>(command)) co_return co_await send_in_runs(std::move(command), std::nullopt);
  if (std::holds_alternative<cmd::AnnotStroke>(command)) co_return co_await send_in_runs(std::move(command), 1);
  if (auto out = plain_message(command)) {
    ses::ControlMessage message = ses::control_message(out->type, out->d);
    if (auto frame = oversized_frame(message)) {
      // Refused whole: the device keeps only the last of several clipboards or strokes.
      co_await report<ev::Aviso>("orden_demasiado_grande", not_sent_text(command, *frame));
      co_return Status{};
    }
    switch (out->path) {
      case Path::Control: co_return co_await send_sealed_json(rtc::ChannelId::Control, *control_sealer_, std::move(message));
      case Path::Input:
        if (!input_sealer_) co_return Status{};
        co_return co_await send_sealed_json(rtc::ChannelId::Input, *input_sealer_, std::move(message));
      case Path::Bulk: {
        ses::ControlOutput bulk = control_output(std::move(message), std::nullopt);
        co_return co_await send_bulk_message(std::move(bulk));
      }
    }
  }
  if (auto* c = std::get_if<cmd::FileSend>(&command)) co_return co_await file_send(*c);
  if (auto* c = std::get_if<cmd::FileGet>(&command)) {
    const std::string id = "t_" + sig::random_id(8);
    ses::ControlMessage message = ses::control_message("file.request", file_request_payload(c->path, id));
    if (auto frame = oversized_frame(message)) {
      co_await report<ev::Aviso>("orden_demasiado_grande", not_sent_text(command, *frame));
      co_return Status{};
    }
    requested_files_[id] = c->path;
    ses::ControlOutput out = control_output(std::move(message), std::nullopt);
    co_return co_await send_bulk_message(std::move(out));
  }
  if (auto* c = std::get_if<cmd::FileCancel>(&command)) {
    if (auto h = hashing_.find(c->transfer_id); h != hashing_.end()) {
      h->second->store(true);
      hashing_.erase(h);
    }
    ses::cancel_transfer(*transfers_, c->transfer_id);
    progress_.forget(c->transfer_id);
    uploads_.erase(c->transfer_id);
    ses::ControlMessage message = ses::control_message("file.cancel", file_cancel_payload(c->transfer_id));
    ses::ControlOutput out = control_output(std::move(message), std::nullopt);
    co_return co_await send_bulk_message(std::move(out));
  }
  if (auto* c = std::get_if<cmd::TunnelOpen>(&command)) co_return co_await tunnel_open(*c);
  if (auto* c = std::get_if<cmd::TunnelClose>(&command)) co_return co_await tunnel_close(*c);
  co_return Status{};
}

namespace {

rt::Task<void> hash_beside(rt::Sender<HashedFile> tx, HashedFile item, std::shared_ptr<std::atomic<bool>> cancelled) {
  auto job = [&item, cancelled] { return ses::hash_file_for_offer(item.file, *cancelled); };
  item.hash = co_await rt::run_blocking(std::move(job));
  // The attempt may be gone by now; its file then closes here.
  (void)co_await tx.send(std::move(item));
}

}  // namespace

rt::Task<Status> Attempt::file_send(const cmd::FileSend& c) {
  const std::string id = "t_" + sig::random_id(8);
  const std::string path = c.path;
  auto open_job = [path]() -> Result<ses::OpenedFile> {
    if (auto refused = ses::check_sendable(path); !refused) return fail(refused.error());
    return ses::open_file_for_offer(path);
  };
  auto opened = co_await rt::run_blocking(std::move(open_job));
  if (!opened) {
    co_await report<ev::Transferencia>(id, plain_file_name(path), "sube", 0, 0, "error", opened.error().to_string());
    co_return Status{};
  }
  // Hashing a large file takes seconds: it runs beside the attempt, which goes on serving
  // everything else; the offer goes out when the hash is ready. The user learns the transfer's
  // id now, so it can be cancelled meanwhile.
  co_await report<ev::Transferencia>(id, plain_file_name(path), "sube", 0, opened->size, "en_curso", std::nullopt);
  progress_.start(id, plain_file_name(path), "sube", opened->size);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  hashing_[id] = cancelled;
  HashedFile item{id, path, std::move(*opened), std::string()};
  rt::spawn(co_await boost::asio::this_coro::executor, hash_beside(*hashed_tx_, std::move(item), std::move(cancelled)));
  co_return Status{};
}

rt::Task<Step> Attempt::on_hashed_file(std::optional<HashedFile> item) {
  if (!item) co_return Flow::Continue;
  auto it = hashing_.find(item->transfer_id);
  if (it == hashing_.end()) co_return Flow::Continue;  // cancelled meanwhile
  hashing_.erase(it);
  if (!item->hash) {
    progress_.forget(item->transfer_id);
    co_await report<ev::Transferencia>(item->transfer_id, plain_file_name(item->path), "sube", 0, 0, "error",
                                       item->hash.error().to_string());
    co_return Flow::Continue;
  }
  ses::ControlMessage offer =
      ses::register_file_offer(*transfers_, item->transfer_id, item->path, std::move(item->file), std::move(*item->hash));
  uploads_.insert(item->transfer_id);
  ses::ControlOutput out = control_output(std::move(offer), std::nullopt);
  if (auto sent = co_await send_bulk_message(std::move(out)); !sent) co_return fail(sent.error());
  co_return Flow::Continue;
}

rt::Task<Status> Attempt::term_input(const cmd::TermInput& c) {
  // Terminal input is a byte stream: a text too long for one message goes out in pieces, each as
  // long as a frame allows (the message's own fields and a few digits of time to spare).
  const json empty_payload = {{"data", ""}, {"term_id", c.term_id}};
  const std::size_t fixed = vostel::json::write(ses::control_message("term.input", empty_payload)).size() +
                            crypto::frame_overhead + 16;
  const std::size_t piece = fixed < rtc::max_message_bytes ? (rtc::max_message_bytes - fixed) / 4 * 3 : 0;
  if (piece == 0) {
    SessionCommand whole{c};
    co_await report<ev::Aviso>("orden_demasiado_grande", not_sent_text(whole, fixed));
    co_return Status{};
  }
  std::size_t from = 0;
  do {
    const std::size_t end = piece_end(c.text, from, piece);
    const std::string_view part = std::string_view(c.text).substr(from, end - from);
    json payload = {{"data", crypto::b64_encode(part)}, {"term_id", c.term_id}};
    ses::ControlMessage message = ses::control_message("term.input", std::move(payload));
    if (auto sent = co_await send_sealed_json(rtc::ChannelId::Control, *control_sealer_, std::move(message)); !sent)
      co_return sent;
    from = end;
  } while (from < c.text.size());
  co_return Status{};
}

rt::Task<Status> Attempt::tunnel_open(const cmd::TunnelOpen& c) {
  const std::string id = "tn_" + sig::random_id(6);
  const std::string destino = c.remote_host + ":" + std::to_string(c.remote_port);
  auto bound = co_await ses::open_tunnel_listener(*tunnels_, id, c.local_port);
  if (!bound) {
    co_await report<ev::Tunel>(id, c.local_port, destino, false, bound.error().to_string());
    co_return Status{};
  }
  // Port 0 asks the system for a free port; the one it gave is what the user needs to know.
  const std::uint16_t port = *bound;
  open_tunnels_[id] = OpenTunnel{port, destino};
  ses::ControlMessage message = ses::control_message("tunnel.open", tunnel_open_payload(port, c.remote_host, c.remote_port, id));
  ses::ControlOutput out = control_output(std::move(message), std::nullopt);
  co_return co_await send_bulk_message(std::move(out));
}

rt::Task<Status> Attempt::tunnel_close(const cmd::TunnelClose& c) {
  ses::close_tunnel(*tunnels_, c.tunnel_id);
  open_tunnels_.erase(c.tunnel_id);
  ses::ControlMessage message = ses::control_message("tunnel.close", tunnel_id_payload(c.tunnel_id));
  ses::ControlOutput out = control_output(std::move(message), std::nullopt);
  co_return co_await send_bulk_message(std::move(out));
}

}  // namespace vostel::viewer_core::detail
