#pragma once
// A signaling server for tests, on 127.0.0.1 and a free port. It greets, checks the registration
// signature, assigns nine-digit ids, relays envelopes by "to" stamping "from", answers "ping"
// envelopes, and can be told to misbehave. Everything it receives can be inspected.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vostel::test {

class SignalingServer {
public:
  struct Options {
    bool tls = false;  // wss:// with a certificate for "localhost" made at start-up (see cert_file)
    std::uint32_t keepalive_secs = 30;
    nlohmann::json protocol_versions = nlohmann::json::array({1});
    std::optional<nlohmann::json> ice_servers = nlohmann::json::array({{{"urls", {"stun:127.0.0.1:3478"}}}});
    std::optional<std::string> nonce;  // base64; a fresh random 32 bytes when unset
    std::uint32_t first_device_id = 100000001;
    // How many of the latest received envelopes received() keeps.
    std::size_t kept_envelopes = 1024;
  };

  // How a newly accepted connection is greeted.
  enum class Hello {
    Send,    // the normal "server_hello"
    Silent,  // nothing at all
    Close,   // a close frame instead
    Drop,    // the TCP connection closed, no close frame
    Raw,     // the text of Script::hello_raw instead (its nonce, if readable, is the challenge)
  };
  // How the "register" message is answered.
  enum class OnRegister { Accept, Silent, Close, Drop, Error, Raw };

  // Every member has an initialiser, so a designated list names only what it changes.
  struct Script {
    Hello hello = Hello::Send;
    std::string hello_raw{};
    OnRegister on_register = OnRegister::Accept;
    std::string register_raw{};                       // for OnRegister::Raw
    std::string error_code = "registro_rechazado";    // for OnRegister::Error
    std::string error_message = "el registro no está permitido";
    std::optional<std::string> assigned_id{};         // hand out this id instead of the next one
  };

  struct Received {
    std::size_t connection;  // accept order, from 0
    std::string from;        // device id of the sender, empty before it registered
    nlohmann::json envelope; // the parsed text; a string holding the raw text when not JSON
  };

  SignalingServer();
  explicit SignalingServer(Options options);
  ~SignalingServer();
  SignalingServer(const SignalingServer&) = delete;
  SignalingServer& operator=(const SignalingServer&) = delete;

  std::uint16_t port() const;
  std::string url() const;               // ws://127.0.0.1:PORT/ws, or wss://localhost:PORT/ws
  const std::string& cert_file() const;  // the PEM certificate to trust in TLS mode

  void set_script(Script script);        // applies to connections accepted afterwards
  void set_answer_pings(bool answer);    // applies at once, to every connection

  struct UpgradeRequest {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  };
  UpgradeRequest upgrade_request(std::size_t connection) const;

  std::size_t connection_count() const;
  bool connection_open(std::size_t connection) const;
  std::optional<std::size_t> connection_of(const std::string& device_id) const;
  std::vector<std::string> registered_ids() const;  // in registration order

  bool wait_connections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_registrations(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_closed(std::size_t connection, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // The latest Options::kept_envelopes received envelopes, in arrival order: a long run (many
  // sessions) does not keep every message it ever carried.
  std::vector<Received> received() const;
  // The first received envelope still kept, in arrival order, that satisfies `match`.
  std::optional<Received> wait_for(const std::function<bool(const Received&)>& match,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The `nth` (from 0) received envelope whose "t" is `type`, counting those no longer kept
  // (which are not found).
  std::optional<Received> wait_for_type(const std::string& type, std::size_t nth = 0,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Towards one connection, in order with everything else written to it.
  void send_text(std::size_t connection, std::string text);
  void send_binary(std::size_t connection, std::string bytes);
  void send_ping(std::size_t connection);   // a WebSocket ping frame
  void send_pong(std::size_t connection);   // an unasked WebSocket pong frame
  void send_close(std::size_t connection);  // a WebSocket close frame
  void drop(std::size_t connection);        // TCP closed without a close frame
  void reset(std::size_t connection);       // TCP reset
  // An envelope to the client registered as `to`, stamped as coming from `from`.
  bool send_envelope(const std::string& to, const std::string& type, nlohmann::json d,
                     std::optional<std::string> from = std::nullopt);
  // A one-time code standing for the device registered as `device_id`: the first "connect_request"
  // without a "to" that carries it goes to that device, and the code is used up.
  void add_one_time_code(const std::string& code, const std::string& device_id);

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace vostel::test
