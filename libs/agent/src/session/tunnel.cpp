/*
 * Forwards connections made to a loopback TCP port as tunnel events and messages, and carries the
 * bytes that come back to the local program. An accept loop numbers each connection, announces it
 * as an event, then starts a reader and a writer that share the socket on one strand.
 * tunnel_event_output registers new streams and turns the other events into outgoing messages,
 * while deliver_tunnel_data queues incoming bytes for a stream's writer. In both directions an
 * empty payload marks the end of a stream. The registry functions take no lock themselves, so
 * calls on one registry must not overlap.
 */
#include "vostel/agent/session/tunnel.hpp"

#include <exception>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "vostel/runtime/log.hpp"

namespace vostel::agent::session {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "vostel_agent::session::tunnel";

// The flag is set before the cancel, so a connection accepted just as the tunnel closes is still
// turned away by the accept loop's check. The release store pairs with the acquire load there.
void close_listener(TunnelEntry& entry) {
  if (!entry.listener) return;
  entry.listener->closed.store(true, std::memory_order_release);
  entry.listener->accept_loop.cancel();
}

// Writes queued chunks until the queue ends or a write fails, then shuts down only the sending
// side. The reader holds the same socket and can go on forwarding what the local program still
// sends.
rt::Task<void> tunnel_stream_writer(std::shared_ptr<tcp::socket> socket, std::string tunnel_id,
                                    std::uint64_t stream_id, rt::Receiver<Bytes> inbound) {
  try {
    for (;;) {
      auto chunk = co_await inbound.recv();
      if (!chunk) break;
      boost::system::error_code ec;
      co_await asio::async_write(*socket, asio::buffer(*chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  } catch (const std::exception&) {
    // Cancelled with the runtime: still half-close below.
  }
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  log::trace(kTarget, "cerrada la escritura", {{"tunnel", tunnel_id}, {"stream", stream_id}});
}

rt::Task<void> tunnel_stream_reader(std::shared_ptr<tcp::socket> socket, std::string tunnel_id,
                                    std::uint64_t stream_id, rt::Sender<TunnelEvent> events,
                                    rt::Receiver<Bytes> inbound) {
  try {
    // Both pumps run on this stream's strand, so the socket is never used from two threads at once.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, tunnel_stream_writer(socket, tunnel_id, stream_id, std::move(inbound)), asio::detached);

    Bytes buffer(kTunnelReadBuffer);
    bool open = true;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      // Bytes are forwarded before the error is looked at, and an empty read is not sent as data,
      // since an empty payload means the end of the stream. A read of 5 bytes yields a 5-byte
      // chunk, copied out because the buffer is reused for the next read.
      if (n > 0) {
        TunnelEvent data = StreamData{tunnel_id, Bytes(buffer.begin(), buffer.begin() + static_cast<long>(n)), stream_id};
        if (!co_await events.send(std::move(data))) {
          // The events can no longer be delivered, so a StreamClosed is not attempted either.
          open = false;
          break;
        }
      }
      if (ec || n == 0) break;
    }
    if (open) {
      TunnelEvent closed = StreamClosed{tunnel_id, stream_id};
      co_await events.send(std::move(closed));
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

TunnelRegistry::~TunnelRegistry() {
  for (auto& [id, entry] : tunnels) close_listener(entry);
}

void StreamCloser::attach(asio::any_io_executor strand, std::weak_ptr<tcp::socket> socket) {
  std::lock_guard lock(m_);
  strand_ = std::move(strand);
  socket_ = std::move(socket);
  // A close that came before the strand was known is carried out now. That can happen because the
  // accept loop hands the closer out in StreamOpened before it spawns the stream.
  if (closed_) {
    closed_ = false;
    close_locked();
  }
}

void StreamCloser::close() {
  std::lock_guard lock(m_);
  close_locked();
}

void StreamCloser::close_locked() {
  if (!strand_) {
    closed_ = true;  // applied by attach
    return;
  }
  // The caller may be on a thread outside the strand, so the socket is touched only inside the
  // posted handler. The weak pointer does not keep the socket alive; once both pumps have released
  // it, the handler does nothing.
  asio::post(*strand_, [socket = socket_] {
    if (auto s = socket.lock()) {
      boost::system::error_code ignored;
      s->close(ignored);  // ends the pending read and write of both pumps
    }
  });
}

void spawn_tunnel_stream(tcp::socket socket, std::string tunnel_id, std::uint64_t stream_id,
                         rt::Sender<TunnelEvent> events, rt::Receiver<Bytes> inbound,
                         std::shared_ptr<StreamCloser> closer) {
  // The executor is read before the socket is moved from; in the same way, attach must run before
  // the reader takes the shared pointer.
  auto strand = asio::make_strand(socket.get_executor());
  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  if (closer) closer->attach(strand, shared);
  asio::co_spawn(strand, tunnel_stream_reader(std::move(shared), std::move(tunnel_id), stream_id, std::move(events),
                                              std::move(inbound)),
                 asio::detached);
}

rt::Task<void> tunnel_accept_loop(tcp::acceptor listener, std::string tunnel_id, rt::Sender<TunnelEvent> events,
                                  std::shared_ptr<ListenerControl> control) {
  std::uint64_t next_stream = 1;
  try {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (control->closed.load(std::memory_order_acquire)) break;
      const std::uint64_t stream_id = next_stream++;
      auto [tx, rx] = rt::make_queue<Bytes>(kStreamQueue);
      auto closer = std::make_shared<StreamCloser>();
      TunnelEvent opened = StreamOpened{tunnel_id, std::move(tx), stream_id, closer};
      // The announcement is sent before the pumps start, so the stream's registration is queued
      // ahead of its data. If the send fails, accepting stops and the new socket is dropped.
      if (!co_await events.send(std::move(opened))) break;
      spawn_tunnel_stream(std::move(socket), tunnel_id, stream_id, events, std::move(rx), std::move(closer));
    }
  } catch (const std::exception&) {
    // Cancelled by close_tunnel or the registry's end.
  }
  log::debug(kTarget, "el aceptador se cerró", {{"tunnel", tunnel_id}});
}

rt::Task<Result<std::uint16_t>> open_tunnel_listener(TunnelRegistry& registry, std::string tunnel_id,
                                                     std::uint16_t local_port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), local_port);
  listener.open(at.protocol(), ec);
  // Each step runs only when the one before it succeeded, so ec keeps the first failure for the
  // error text. reuse_address lets the port be bound again while old connections on it are in
  // TIME_WAIT.
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  std::uint16_t bound = local_port;
  // With local_port 0 the system picks a free port, and only the bound endpoint tells which; a
  // request for 8080 gives back 8080.
  if (!ec) bound = listener.local_endpoint(ec).port();
  if (ec) co_return fail(fmt::format("no se pudo abrir el puerto local {}: {}", local_port, ec.message()));

  log::info(kTarget, "escuchando en 127.0.0.1", {{"tunnel", tunnel_id}, {"puerto", bound}});
  auto control = std::make_shared<ListenerControl>();
  control->accept_loop = rt::spawn(ex, tunnel_accept_loop(std::move(listener), tunnel_id, registry.outgoing, control));
  // When the id is already in use, its old accept loop is told to stop before the entry that
  // controls it is replaced.
  auto [it, inserted] = registry.tunnels.try_emplace(tunnel_id);
  if (!inserted) close_listener(it->second);
  it->second = TunnelEntry{bound, std::move(control)};
  co_return bound;
}

void register_tunnel_stream(TunnelRegistry& registry, const std::string& tunnel_id, std::uint64_t stream_id,
                            rt::Sender<Bytes> sender, std::shared_ptr<StreamCloser> closer) {
  registry.streams.insert_or_assign(StreamKey{tunnel_id, stream_id}, TunnelStream{std::move(sender), std::move(closer)});
}

void close_tunnel(TunnelRegistry& registry, const std::string& tunnel_id) {
  if (auto it = registry.tunnels.find(tunnel_id); it != registry.tunnels.end()) {
    close_listener(it->second);
    registry.tunnels.erase(it);
  }
  // Keys sort by tunnel id and then stream id, so 0 and the largest 64-bit number enclose every
  // stream of this tunnel. upper_bound keeps a stream with that largest number inside the erased
  // range.
  auto first = registry.streams.lower_bound(StreamKey{tunnel_id, 0});
  auto last = registry.streams.upper_bound(StreamKey{tunnel_id, std::numeric_limits<std::uint64_t>::max()});
  registry.streams.erase(first, last);
  log::info(kTarget, "túnel cerrado", {{"tunnel", tunnel_id}});
}

ControlMessage tunnel_data_message(const std::string& tunnel_id, std::uint64_t stream_id) {
  return control_message("tunnel.data", {{"stream_id", stream_id}, {"tunnel_id", tunnel_id}});
}

std::optional<ControlOutput> tunnel_event_output(TunnelRegistry& registry, TunnelEvent event) {
  if (auto* opened = std::get_if<StreamOpened>(&event)) {
    register_tunnel_stream(registry, opened->tunnel_id, opened->stream_id, std::move(opened->sender),
                           std::move(opened->closer));
    return std::nullopt;
  }
  if (auto* data = std::get_if<StreamData>(&event))
    return ControlOutput{tunnel_data_message(data->tunnel_id, data->stream_id), std::move(data->bytes)};
  // The registry entry stays after the local side ends, because the other end may still have bytes
  // for the local program.
  const auto& closed = std::get<StreamClosed>(event);
  return ControlOutput{tunnel_data_message(closed.tunnel_id, closed.stream_id), Bytes{}};
}

void deliver_tunnel_data(TunnelRegistry& registry, std::string tunnel_id, std::uint64_t stream_id, Bytes bytes) {
  StreamKey key{std::move(tunnel_id), stream_id};
  // The other end has finished sending. Erasing the entry drops its sender, which lets the writer
  // finish and half-close the socket.
  if (bytes.empty()) {
    registry.streams.erase(key);
    return;
  }
  auto it = registry.streams.find(key);
  if (it == registry.streams.end()) {
    // The device never makes the viewer open a connection: bytes of an unknown stream are dropped.
    if (!registry.tunnels.contains(key.first)) {
      // Only a missing tunnel is logged; late bytes for a stream already erased from an open
      // tunnel are dropped silently.
      const std::string error = fmt::format("no hay ningún túnel con el id {}", key.first);
      log::debug(kTarget, "el túnel no pudo entregar", {{"tunnel", key.first}, {"error", error}});
    }
    return;
  }
  // Waiting here would hold up the whole session behind one program that stopped reading.
  switch (it->second.sender.try_send(std::move(bytes))) {
    case rt::TrySend::Ok: return;
    case rt::TrySend::Closed: registry.streams.erase(it); return;
    case rt::TrySend::Full: break;
  }
  log::warn(kTarget, "el programa local no lee; se cierra la conexión del túnel",
            {{"tunnel", key.first}, {"stream", key.second}});
  // A chunk was refused, so going on would leave a gap in the byte stream. The whole socket is
  // closed, not just its sending side, which also ends a write stuck on the program that stopped
  // reading.
  if (auto closer = it->second.closer) closer->close();
  registry.streams.erase(it);
}

}  // namespace vostel::agent::session
