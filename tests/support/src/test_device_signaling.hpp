#pragma once
// The test device's own signaling connection: a plain ws:// client that answers the greeting's
// challenge, registers as a device and then relays envelopes both ways. It lives on a thread of
// its own so the device's handling never waits on it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vostel/crypto/identity.hpp"
#include "vostel/runtime/error.hpp"

namespace vostel::test::detail {

class DeviceSignaling {
public:
  // Called on the connection's thread for every envelope received: copy and return.
  using OnEnvelope = std::function<void(nlohmann::json envelope)>;
  // Called once when the connection ends, after the last envelope.
  using OnClosed = std::function<void()>;

  static Result<std::unique_ptr<DeviceSignaling>> connect(const std::string& url, const crypto::Identity& identity,
                                                          std::optional<std::string> device_id, OnEnvelope on_envelope,
                                                          OnClosed on_closed, std::chrono::milliseconds timeout);
  ~DeviceSignaling();
  DeviceSignaling(const DeviceSignaling&) = delete;
  DeviceSignaling& operator=(const DeviceSignaling&) = delete;

  const std::string& device_id() const;
  // Thread-safe; envelopes leave in call order.
  void send(nlohmann::json envelope);
  // Closes the socket without a closing handshake.
  void close();

  struct Impl;

private:
  explicit DeviceSignaling(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vostel::test::detail
