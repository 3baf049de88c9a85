// The user's session commands: the device message each becomes, and the local work some need first.

#include <cmath>
#include <filesystem>

#include <boost/asio/this_coro.hpp>

#include "attempt.hpp"
#include "lenient_json.hpp"
#include "message_runs.hpp"
#include "vostel/agent/rtc/peer.hpp"
#include "vostel/crypto/base64.hpp"
#include "vostel/runtime/blocking.hpp"
#include "vostel/runtime/json.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/runtime/utf8.hpp"
#include "vostel/signaling/ids.hpp"

namespace vostel::viewer_core::detail {

namespace {

using nlohmann::json;

json file_request_payload(const std::string& path, const std::string& id) { return {{"path", path}, {"transfer_id", id}}; }
constexpr std::string_view kCancelledByUser = "cancelado por el usuario";

json file_cancel_payload(const std::string& id) { return {{"reason", kCancelledByUser}, {"transfer_id", id}}; }
json tunnel_open_payload(std::uint16_t port, const std::string& host, std::uint16_t remote_port, const std::string& id) {
  return {{"local_port", port}, {"remote_host", host}, {"remote_port", remote_port}, {"tunnel_id", id}};
}
json tunnel_id_payload(const std::string& id) { return {{"tunnel_id", id}}; }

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


}  // namespace

rt::Task<Step> Attempt::on_command(std::optional<SessionCommand> command) {
  // Nothing reaches the device before the user accepted it and the channels have their keys.
  if (!command || !secured() || !peer()) co_return Flow::Continue;
  if (auto sent = co_await run_command(std::move(*command)); !sent) co_return fail(sent.error());
  co_return Flow::Continue;
}

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The device message of each command that needs no local work first. run_command sends a command
// type through its own handler or through its line here: a type with neither does not compile.
Outgoing plain_message(cmd::Display& c) {
  return {rtc::ChannelId::Control, "display.select", {{"encode_visible_only", false}, {"mode", c.mode}, {"monitor", opt_json(c.monitor)}}};
}
Outgoing plain_message(cmd::Quality& c) {
  return {rtc::ChannelId::Control, "quality.set",
          {{"adaptive", opt_json(c.adaptive)}, {"bitrate_kbps", opt_json(c.bitrate_kbps)}, {"fps", opt_json(c.fps)}}};
}
Outgoing plain_message(cmd::Input& c) {
  auto& b = c.batch;
  json events = json::array();
  for (auto& e : b.events) events.push_back(std::move(e));
  return {rtc::ChannelId::Input, "input.batch", {{"events", std::move(events)}, {"monitor", b.monitor}, {"t0", b.t0}}};
}
Outgoing plain_message(cmd::TermOpen& c) {
  return {rtc::ChannelId::Control, "term.open",
          {{"cols", c.cols}, {"elevated", c.elevated}, {"rows", c.rows}, {"shell", c.shell}, {"term_id", c.term_id}}};
}
Outgoing plain_message(cmd::TermResize& c) {
  return {rtc::ChannelId::Control, "term.resize", {{"cols", c.cols}, {"rows", c.rows}, {"term_id", c.term_id}}};
}
Outgoing plain_message(cmd::TermClose& c) { return {rtc::ChannelId::Control, "term.close", {{"term_id", c.term_id}}}; }
Outgoing plain_message(cmd::ClipboardPolicy& c) {
  return {rtc::ChannelId::Control, "clipboard.policy", {{"direction", c.direction}}};
}
Outgoing plain_message(cmd::ClipboardPush& c) { return {rtc::ChannelId::Control, "clipboard.push", {{"text", c.text}}}; }
Outgoing plain_message(cmd::FileList& c) { return {rtc::ChannelId::Bulk, "file.list", {{"path", c.path}}}; }
Outgoing plain_message(cmd::InputSpecial& c) { return {rtc::ChannelId::Control, "input.special", {{"action", c.action}}}; }
Outgoing plain_message(cmd::AnnotBegin& c) { return {rtc::ChannelId::Control, "annot.begin", {{"monitor", c.monitor}}}; }
Outgoing plain_message(cmd::AnnotStroke& c) {
  json points = json::array();
  for (auto [x, y] : c.points) {
    auto coord = [](float v) { return std::isfinite(v) ? json(static_cast<double>(v)) : json(nullptr); };
    points.push_back({{"x", coord(x)}, {"y", coord(y)}});
  }
  return {rtc::ChannelId::Control, "annot.stroke",
          {{"color", c.color}, {"points", std::move(points)}, {"stroke_id", c.stroke_id}, {"tool", c.tool}, {"width", 3.0}}};
}
Outgoing plain_message(cmd::AnnotClear&) { return {rtc::ChannelId::Control, "annot.clear", json::object()}; }
Outgoing plain_message(cmd::AnnotEnd&) { return {rtc::ChannelId::Control, "annot.end", json::object()}; }
Outgoing plain_message(cmd::InputState& c) {
  return {rtc::ChannelId::Control, "input.state", {{"local_input_blocked", c.local_input_blocked}}};
}

}  // namespace

// A list-carrying message too big for one data-channel message goes as several, in order: each
// with the same other fields and a consecutive run of the list.
rt::Task<Status> Attempt::send_in_runs(Outgoing out, const SessionCommand& command,
                                       std::optional<std::size_t> stroke_overlap) {
  const char* list_key = stroke_overlap ? "points" : "events";
  json items = std::move(out.d[list_key]);
  out.d[list_key] = json::array();
  const std::string stroke_id = stroke_overlap ? out.d["stroke_id"].get<std::string>() : std::string();
  // The later pieces of a stroke are strokes of their own, continuing where the one before ended.
  auto piece_id = [&](std::size_t r) { return r == 0 ? stroke_id : stroke_id + "-" + std::to_string(r); };
  auto piece_base = [&](std::size_t r) {
    json d = out.d;
    if (stroke_overlap) d["stroke_id"] = piece_id(r);
    return vostel::json::write(ses::control_message(out.type, std::move(d))).size() + crypto::frame_overhead;
  };
  std::vector<std::size_t> sizes;
  sizes.reserve(items.size());
  for (const auto& item : items) sizes.push_back(vostel::json::write(item).size());
  auto runs = fitting_runs(piece_base, sizes, rtc::max_message_bytes, stroke_overlap.value_or(0));
  if (!runs) {
    std::size_t whole = piece_base(0);
    for (auto n : sizes) whole += n + 1;
    co_return co_await refuse_oversized(command, whole);
  }
  for (std::size_t r = 0; r < runs->size(); ++r) {
    const auto [first, last] = (*runs)[r];
    json d = out.d;
    d[list_key] = json(items.begin() + static_cast<std::ptrdiff_t>(first), items.begin() + static_cast<std::ptrdiff_t>(last));
    if (stroke_overlap) d["stroke_id"] = piece_id(r);
    ses::ControlMessage message = ses::control_message(out.type, std::move(d));
    // An if, not a conditional expression whose arms await (see rt::Task).
    Status sent;
    if (out.channel == rtc::ChannelId::Control) sent = co_await send_control(std::move(message));
    else sent = co_await send_input(std::move(message));
    if (!sent) co_return sent;
  }
  co_return Status{};
}

rt::Task<Status> Attempt::refuse_oversized(const SessionCommand& command, std::size_t frame) {
  co_await report<ev::Aviso>("orden_demasiado_grande", not_sent_text(command, frame));
  co_return Status{};
}

rt::Task<Status> Attempt::run_command(SessionCommand command) {
  // One line per command that needs local work first; every other type goes through its
  // plain_message, and one without that does not compile.
  rt::Task<Status> run = std::visit(
      Overloaded{
          [&](cmd::TermInput& c) { return term_input(c); },
          [&](cmd::Input& c) { return send_in_runs(plain_message(c), command, std::nullopt); },
          [&](cmd::AnnotStroke& c) { return send_in_runs(plain_message(c), command, 1); },
          [&](cmd::FileSend& c) { return file_send(c); },
          [&](cmd::FileGet& c) { return file_get(c); },
          [&](cmd::FileCancel& c) { return file_cancel(c); },
          [&](cmd::TunnelOpen& c) { return tunnel_open(c); },
          [&](cmd::TunnelClose& c) { return tunnel_close(c); },
          [&](auto& c) -> rt::Task<Status> { return send_plain(plain_message(c), command); },
      },
      command);
  co_return co_await std::move(run);
}

rt::Task<Status> Attempt::send_plain(Outgoing out, const SessionCommand& command) {
  ses::ControlMessage message = ses::control_message(out.type, std::move(out.d));
  // Refused whole: the device keeps only the last of several clipboards or strokes.
  if (auto frame = oversized_frame(message)) co_return co_await refuse_oversized(command, *frame);
  switch (out.channel) {
    case rtc::ChannelId::Control: co_return co_await send_control(std::move(message));
    case rtc::ChannelId::Input: co_return co_await send_input(std::move(message));
    case rtc::ChannelId::Bulk: co_return co_await send_bulk(std::move(message));
  }
  co_return Status{};
}

rt::Task<Status> Attempt::file_get(const cmd::FileGet& c) {
  const std::string id = "t_" + sig::random_id(8);
  ses::ControlMessage message = ses::control_message("file.request", file_request_payload(c.path, id));
  if (auto frame = oversized_frame(message)) co_return co_await refuse_oversized(SessionCommand(c), *frame);
  transfers_.requested[id] = c.path;
  co_return co_await send_bulk(std::move(message));
}

rt::Task<Status> Attempt::send_bulk_command(const SessionCommand& command, ses::ControlMessage message) {
  if (auto frame = oversized_frame(message)) co_return co_await refuse_oversized(command, *frame);
  co_return co_await send_bulk(std::move(message));
}

rt::Task<Status> Attempt::file_cancel(const cmd::FileCancel& c) {
  // A transfer still running ends in its row; an id that already ended (or never was) keeps its own.
  std::optional<ProgressReport> running = transfers_.progress.find(c.transfer_id);
  if (auto h = transfers_.hashing.find(c.transfer_id); h != transfers_.hashing.end()) {
    h->second->store(true);
    transfers_.hashing.erase(h);
  }
  transfers_.cancel(c.transfer_id);
  ses::ControlMessage cancel = ses::control_message("file.cancel", file_cancel_payload(c.transfer_id));
  if (auto sent = co_await send_bulk_command(SessionCommand(c), std::move(cancel)); !sent) co_return sent;
  if (running)
    co_await report<ev::Transferencia>(std::move(running->transfer_id), std::move(running->nombre),
                                       std::move(running->sentido), running->enviados, running->total, "error",
                                       std::string(kCancelledByUser));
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
  transfers_.progress.start(id, plain_file_name(path), "sube", opened->size);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  transfers_.hashing[id] = cancelled;
  HashedFile item{id, path, std::move(*opened), std::string()};
  rt::Executor executor = co_await boost::asio::this_coro::executor;
  rt::spawn(executor, hash_beside(queues_.hashed_tx, std::move(item), std::move(cancelled)));
  co_return Status{};
}

rt::Task<Step> Attempt::on_hashed_file(std::optional<HashedFile> item) {
  if (!item) co_return Flow::Continue;
  auto it = transfers_.hashing.find(item->transfer_id);
  if (it == transfers_.hashing.end()) co_return Flow::Continue;  // cancelled meanwhile
  transfers_.hashing.erase(it);
  if (!item->hash) {
    transfers_.progress.forget(item->transfer_id);
    co_await report<ev::Transferencia>(item->transfer_id, plain_file_name(item->path), "sube", 0, 0, "error",
                                       item->hash.error().to_string());
    co_return Flow::Continue;
  }
  ses::ControlMessage offer = ses::register_file_offer(transfers_.registry, item->transfer_id, item->path,
                                                      std::move(item->file), std::move(*item->hash));
  transfers_.uploads.insert(item->transfer_id);
  if (auto sent = co_await send_bulk(std::move(offer)); !sent) co_return fail(sent.error());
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
    co_return co_await refuse_oversized(SessionCommand(c), fixed);
  }
  std::size_t from = 0;
  do {
    // Not inside a UTF-8 sequence, when that can be avoided.
    const std::size_t end = vostel::utf8::last_boundary(c.text, from + piece, from);
    const std::string_view part = std::string_view(c.text).substr(from, end - from);
    json payload = {{"data", crypto::b64_encode(part)}, {"term_id", c.term_id}};
    if (auto sent = co_await send_control(ses::control_message("term.input", payload)); !sent) co_return sent;
    from = end;
  } while (from < c.text.size());
  co_return Status{};
}

rt::Task<Status> Attempt::tunnel_open(const cmd::TunnelOpen& c) {
  const std::string id = "tn_" + sig::random_id(6);
  const std::string destino = c.remote_host + ":" + std::to_string(c.remote_port);
  // Measured with the longest port the listener can get, before a listener is opened for nothing.
  ses::ControlMessage longest = ses::control_message("tunnel.open", tunnel_open_payload(65535, c.remote_host, c.remote_port, id));
  if (auto frame = oversized_frame(longest)) co_return co_await refuse_oversized(SessionCommand(c), *frame);
  auto bound = co_await ses::open_tunnel_listener(tunnels_.registry, id, c.local_port);
  if (!bound) {
    co_await report<ev::Tunel>(id, c.local_port, destino, false, bound.error().to_string());
    co_return Status{};
  }
  // Port 0 asks the system for a free port; the one it gave is what the user needs to know.
  const std::uint16_t port = *bound;
  tunnels_.open[id] = OpenTunnel{port, destino};
  co_return co_await send_bulk(ses::control_message("tunnel.open", tunnel_open_payload(port, c.remote_host, c.remote_port, id)));
}

rt::Task<Status> Attempt::tunnel_close(const cmd::TunnelClose& c) {
  ses::close_tunnel(tunnels_.registry, c.tunnel_id);
  tunnels_.open.erase(c.tunnel_id);
  co_return co_await send_bulk_command(SessionCommand(c), ses::control_message("tunnel.close", tunnel_id_payload(c.tunnel_id)));
}

}  // namespace vostel::viewer_core::detail
