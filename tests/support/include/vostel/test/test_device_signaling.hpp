#pragma once
// A registered party of the test signaling server: a plain ws:// client that answers the
// greeting's challenge, registers and then relays envelopes both ways. The test device talks
// through one; a test can stand in for a viewer with another. It lives on a thread of its own
// so its user never waits on it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vostel/crypto/identity.hpp"
#include "vostel/runtime/error.hpp"

namespace vostel::test {

class SignalingPeer {
public:
  // Called on the connection's thread for every envelope received: copy and return.
  using OnEnvelope = std::function<void(nlohmann::json envelope)>;
  // Called once when the connection ends, after the last envelope.
  using OnClosed = std::function<void()>;

  static Result<std::unique_ptr<SignalingPeer>> connect(const std::string& url, const crypto::Identity& identity,
                                                          std::optional<std::string> device_id, OnEnvelope on_envelope,
                                                          OnClosed on_closed, std::chrono::milliseconds timeout);
  ~SignalingPeer();
  SignalingPeer(const SignalingPeer&) = delete;
  SignalingPeer& operator=(const SignalingPeer&) = delete;

  const std::string& device_id() const;
  // Thread-safe; envelopes leave in call order.
  void send(nlohmann::json envelope);
  // Closes the socket without a closing handshake.
  void close();

  struct Impl;

private:
  explicit SignalingPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vostel::test
