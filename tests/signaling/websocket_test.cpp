// The WebSocket connection against a server that opens the connection by hand and then misbehaves.

#include "vostel/signaling/websocket.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <string>
#include <thread>

#include "vostel/crypto/base64.hpp"
#include "vostel/runtime/runtime.hpp"

namespace vostel::signaling {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, answers the opening handshake, sends `frame`, then keeps the
// connection open and records whatever arrives, answering nothing.
class HostileServer {
public:
  explicit HostileServer(std::string frame) : frame_(std::move(frame)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 from the zeroed address lets the system choose a free port; getsockname then
    // overwrites a with the real one, from which url() is built.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The socket already listens here, so a client can connect before the thread gets to accept.
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileServer() {
    // The order matters: the flag ends the thread's waits, join waits for its last use of the
    // listener, and only then is the listener closed.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string after_handshake() {
    std::lock_guard lock(m_);
    return received_;
  }

private:
  // Polls in 20 ms slices so that stop_ is noticed soon; false means only that the server is
  // stopping. A connection closed by the client also counts as readable, and the read that follows
  // then returns 0 and ends the caller's loop.
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (::poll(&p, 1, 20) > 0) return true;
    return false;
  }

  void serve() {
    if (!wait_readable(listener_)) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && wait_readable(fd)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string field = "Sec-WebSocket-Key: ";
    const auto at = request.find(field);
    const std::string key = request.substr(at + field.size(), request.find("\r\n", at) - at - field.size());
    // The WebSocket handshake asks for the base64 of the SHA-1 of the client's key followed by
    // this fixed text; a client must refuse any other answer.
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    // The frame goes out in the same write as the answer, so the client may receive both in one
    // read and has to keep what follows the headers.
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               crypto::b64_encode(std::span<const std::uint8_t>(digest, sizeof digest)) + "\r\n\r\n" +
                               frame_;
    (void)::write(fd, answer.data(), answer.size());
    while (wait_readable(fd)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(m_);
      received_.append(buf, static_cast<std::size_t>(n));
    }
    // Held open until the test ends, whatever the client sent.
    while (!stop_) std::this_thread::sleep_for(10ms);
    ::close(fd);
  }

  std::string frame_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::string received_;
};

// In the frame, 81 marks a final text frame, 02 its length, and ff fe are bytes that never occur
// in UTF-8.
TEST(WebSocket, AProtocolErrorEndsTheConnectionAtOnceAndSendsNothing) {
  rt::Runtime runtime{2};
  // A text frame whose payload is not UTF-8.
  HostileServer server(std::string("\x81\x02\xff\xfe", 4));
  // The lambda's captures live in the closure, not in the coroutine, so the closure must outlive
  // the task; as a temporary of this call it lasts until block_on returns.
  auto connection = rt::block_on(runtime, [&]() -> rt::Task<Result<std::unique_ptr<WsConnection>>> {
    auto c = co_await WsConnection::connect(server.url());
    if (!c) co_return fail(c.error());
    co_return std::make_unique<WsConnection>(std::move(*c));
  }());
  ASSERT_TRUE(connection) << connection.error().to_string();
  auto first = rt::block_on(runtime, [&]() -> rt::Task<std::optional<WsMessage>> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 2s);
    // The first to finish wins and the other is cancelled. Index 1 is the timer, turned into an
    // empty result so that a silent connection fails the test instead of hanging it.
    auto r = co_await ((*connection)->messages().recv() || timer.async_wait(boost::asio::use_awaitable));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
  }());
  ASSERT_TRUE(first) << "nothing within 2 s";
  EXPECT_EQ(first->kind, WsMessage::Kind::Error) << first->data;
  EXPECT_FALSE(first->data.empty());
  // Gives a Close frame time to reach the server's thread; without the pause the check could pass
  // merely because it came too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.after_handshake(), "");  // no Close frame
}

}  // namespace
}  // namespace vostel::signaling
