#pragma once

#include <chrono>
// A WebSocket client connection over TCP or TLS. Messages arrive one at a time on a queue, each
// kind told apart; pings are answered by the connection itself and nothing sends a close frame.

#include <memory>
#include <string>

#include "vostel/runtime/error.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::signaling {

struct WsMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close, End, Error };
  Kind kind;
  std::string data;  // the payload of a text or binary message, the text of a read error
};

class WsConnection {
public:
  // Opens ws:// or wss:// with the standard client handshake (no sub-protocol, no extra headers).
  // With SSL_CERT_FILE or SSL_CERT_DIR set, only the certificates they name are trusted.
  // TCP, TLS and the opening handshake each fail with their own error once `deadline` has passed.
  static rt::Task<Result<WsConnection>> connect(std::string url,
                                                std::chrono::steady_clock::time_point deadline =
                                                    std::chrono::steady_clock::time_point::max());

  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  ~WsConnection();

  // One text message, flushed before this returns.
  rt::Task<Status> send_text(std::string text);

  // Every received message in order; after a Close, End or Error nothing more comes and the
  // queue ends.
  rt::Receiver<WsMessage>& messages() { return messages_; }

  // Closes the TCP connection at once, without a closing handshake.
  void release();

  struct Impl;

private:
  WsConnection(std::shared_ptr<Impl> impl, rt::Receiver<WsMessage> messages);

  std::shared_ptr<Impl> impl_;
  rt::Receiver<WsMessage> messages_;
};

}  // namespace vostel::signaling
