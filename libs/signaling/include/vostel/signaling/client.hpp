#pragma once
// The signaling connection: envelopes on the WebSocket, connecting and registering, and the task
// that serves a registered connection (keepalive, sending, receiving).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vostel/crypto/identity.hpp"
#include "vostel/runtime/error.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/runtime/task.hpp"
#include "vostel/signaling/envelope.hpp"
#include "vostel/signaling/messages.hpp"
#include "vostel/signaling/websocket.hpp"

namespace vostel::signaling {

inline constexpr std::string_view log_target = "vostel_signaling::client";
// Longer received texts are dropped.
inline constexpr std::size_t max_text_bytes = 65'536;
inline constexpr std::size_t incoming_capacity = 64;
inline constexpr std::size_t outgoing_capacity = 32;
inline constexpr std::uint16_t protocol_version = 1;
inline constexpr std::string_view register_prefix = "vostel/register/v1";

struct SignalEvent {
  struct Registered {
    std::string device_id;
    std::vector<IceServer> ice_servers;
    bool assigned = false;
  };
  struct Message {
    Envelope envelope;
  };
  struct Closed {
    std::string reason;
  };
  std::variant<Registered, Message, Closed> event;
};

// One text message, flushed; the envelope is consumed either way.
rt::Task<Status> send_envelope(WsConnection& connection, Envelope envelope);
// The next envelope, skipping binary, ping and pong messages (and over-long texts).
rt::Task<Result<Envelope>> read_envelope(WsConnection& connection);

// Serves a registered connection until it ends or is cancelled; the last event it puts is Closed.
rt::Task<void> signaling_client_task(WsConnection connection, std::chrono::milliseconds keepalive,
                                     rt::Receiver<Envelope> outgoing, rt::Sender<SignalEvent> incoming);

struct ConnectOptions {
  std::string url;
  std::string name;
  std::string app_version;
  std::string role;
  std::vector<std::string> capabilities;
  std::optional<std::string> device_id;
  std::shared_ptr<const crypto::Identity> identity;
  // The connection, TLS, opening handshake, greeting and registration answer together.
  std::chrono::milliseconds time_limit{15000};
};

struct SignalingClient {
  rt::Sender<Envelope> outgoing;
  rt::TaskHandle task;
};

// Opens the connection, answers the greeting's challenge, registers, puts Registered on
// `incoming` and hands the connection to a client task of its own.
rt::Task<Result<SignalingClient>> signaling_connect_register(ConnectOptions options, rt::Sender<SignalEvent> incoming);

// The greeting's keepalive clamped to 30..60 seconds.
std::chrono::seconds keepalive_period(std::uint32_t keepalive_secs);

}  // namespace vostel::signaling
