#pragma once
// TCP tunnels of one session: a loopback listener per tunnel, two pump tasks per accepted
// connection (stream), and the registry through which the attempt routes the device's bytes.
//
// The attempt creates the tunnel event queue (kTunnelEventQueue) and a TunnelRegistry over its
// sending end, and in its main wait takes TunnelEvents in order:
//   StreamOpened -> register_tunnel_stream (nothing sent)
//   StreamData / StreamClosed -> tunnel_event_output() gives the "tunnel.data" to send on
//     "vostel/bulk" (bytes, or present-but-empty bytes for the end of the local direction).
// Incoming "tunnel.data" goes to deliver_tunnel_data; "tunnel.close" (and a "tunnel.opened" that is
// not ok) to close_tunnel. The registry is used by the attempt only, without locks.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "vostel/agent/session/control.hpp"
#include "vostel/runtime/error.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::agent::session {

inline constexpr std::size_t kTunnelEventQueue = 256;
// Chunks of the device's bytes waiting for one stream's local connection. The protocol has no
// flow control for them, so a stream whose program stops reading is closed once this is full.
inline constexpr std::size_t kStreamQueue = 256;
inline constexpr std::size_t kTunnelReadBuffer = 16384;

// Closes one stream's local connection outright (both directions), from any thread: the close
// runs on the stream's own strand. One made before the stream's tasks start applies once they do.
class StreamCloser {
public:
  void close();
  // Called by spawn_tunnel_stream.
  void attach(boost::asio::any_io_executor strand, std::weak_ptr<boost::asio::ip::tcp::socket> socket);

private:
  void close_locked();

  std::mutex m_;
  bool closed_ = false;
  std::optional<boost::asio::any_io_executor> strand_;
  std::weak_ptr<boost::asio::ip::tcp::socket> socket_;
};

struct StreamOpened {
  std::string tunnel_id;
  rt::Sender<Bytes> sender;  // the stream's inbound queue (device -> local connection)
  std::uint64_t stream_id;
  std::shared_ptr<StreamCloser> closer;
};
struct StreamData {
  std::string tunnel_id;
  Bytes bytes;  // 1 to 16384 bytes
  std::uint64_t stream_id;
};
struct StreamClosed {
  std::string tunnel_id;
  std::uint64_t stream_id;
};
using TunnelEvent = std::variant<StreamOpened, StreamData, StreamClosed>;

// Shared by a tunnel's entry and its accept loop: set once the tunnel is closed, so a connection
// accepted in the meantime is not handed over.
struct ListenerControl {
  std::atomic<bool> closed{false};
  rt::TaskHandle accept_loop;
};

struct TunnelEntry {
  std::uint16_t local_port = 0;            // the port actually bound
  std::shared_ptr<ListenerControl> listener;
};

using StreamKey = std::pair<std::string, std::uint64_t>;  // (tunnel id, stream id)

struct TunnelStream {
  rt::Sender<Bytes> sender;
  std::shared_ptr<StreamCloser> closer;  // may be empty
};

class TunnelRegistry {
public:
  explicit TunnelRegistry(rt::Sender<TunnelEvent> outgoing) : outgoing(std::move(outgoing)) {}
  // Closes every listener still open; dropping the stream senders ends their writers.
  ~TunnelRegistry();
  TunnelRegistry(const TunnelRegistry&) = delete;
  TunnelRegistry& operator=(const TunnelRegistry&) = delete;

  std::map<StreamKey, TunnelStream> streams;
  std::map<std::string, TunnelEntry> tunnels;
  rt::Sender<TunnelEvent> outgoing;
};

// Binds 127.0.0.1:local_port (0 picks a free port), records the tunnel (replacing, and closing,
// an entry of the same id) and starts its accept loop on the caller's executor. Returns the bound
// port. Error: "no se pudo abrir el puerto local {port}: {system text}"; nothing is recorded then.
rt::Task<Result<std::uint16_t>> open_tunnel_listener(TunnelRegistry& registry, std::string tunnel_id,
                                                     std::uint16_t local_port);

// Stores the stream's sender, dropping one already stored under the key.
void register_tunnel_stream(TunnelRegistry& registry, const std::string& tunnel_id, std::uint64_t stream_id,
                            rt::Sender<Bytes> sender, std::shared_ptr<StreamCloser> closer = nullptr);

// Removes the tunnel, closes its listener (the port is released once the loop has ended, see
// ListenerControl::accept_loop) and drops every stream of exactly this id. Logs "túnel cerrado".
void close_tunnel(TunnelRegistry& registry, const std::string& tunnel_id);

// "tunnel.data" {"stream_id", "tunnel_id"}; the bytes travel as the raw part.
ControlMessage tunnel_data_message(const std::string& tunnel_id, std::uint64_t stream_id);

// What the attempt does with one event: StreamOpened registers the stream (nullopt);
// StreamData and StreamClosed give the "tunnel.data" output to send.
std::optional<ControlOutput> tunnel_event_output(TunnelRegistry& registry, TunnelEvent event);

// The device's bytes for (tunnel, stream): queued for the stream's local connection without ever
// waiting; empty bytes end that direction. Refused bytes (writer gone) remove the stream. When the
// stream's queue is full its program has stopped reading: the stream is removed and its local
// connection closed (WARN "el programa local no lee; se cierra la conexión del túnel"), which the
// device learns from the stream's end; other streams go on. Bytes for an unregistered stream are
// dropped; an unknown tunnel is logged at DEBUG. Never opens anything.
void deliver_tunnel_data(TunnelRegistry& registry, std::string tunnel_id, std::uint64_t stream_id, Bytes bytes);

// Starts the reader (and through it the writer) of one accepted connection; returns at once.
void spawn_tunnel_stream(boost::asio::ip::tcp::socket socket, std::string tunnel_id, std::uint64_t stream_id,
                         rt::Sender<TunnelEvent> events, rt::Receiver<Bytes> inbound,
                         std::shared_ptr<StreamCloser> closer = nullptr);

// The body of a tunnel's accept task.
rt::Task<void> tunnel_accept_loop(boost::asio::ip::tcp::acceptor listener, std::string tunnel_id,
                                  rt::Sender<TunnelEvent> events, std::shared_ptr<ListenerControl> control);

}  // namespace vostel::agent::session
