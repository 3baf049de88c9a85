#pragma once
// Blocking TCP on 127.0.0.1 for tests and benchmarks: an echo server standing in for the service
// a tunnel reaches, and a client that writes, half-closes and reads back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vostel::e2e {

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket on 127.0.0.1:port (0: any free port); -1 when it cannot be bound.
inline int listen_local(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Echoes every connection's bytes as they come; when the client half-closes, it finishes its
// echo and half-closes too.
class EchoServer {
public:
  EchoServer() : fd_(listen_local(0)), port_(fd_ >= 0 ? bound_port(fd_) : 0) {
    if (fd_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~EchoServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int c : connections_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_; }

private:
  void accept_loop() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      ++accepted_;
      std::lock_guard lock(mutex_);
      connections_.push_back(c);
      workers_.emplace_back([c] {
        std::vector<char> buf(64 * 1024);
        for (;;) {
          ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
          if (n <= 0 || !write_all(c, buf.data(), static_cast<std::size_t>(n))) break;
        }
        ::shutdown(c, SHUT_WR);
      });
    }
  }

  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

// Connects to 127.0.0.1:port, writes `data` from a second thread and half-closes, and reads until
// the other side half-closes; nullopt when connecting fails or no byte comes for `timeout_s`.
inline std::optional<std::string> exchange(std::uint16_t port, const std::string& data, int timeout_s = 15) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread writer([&] {
    write_all(fd, data.data(), data.size());
    ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  std::vector<char> buf(64 * 1024);
  bool eof = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) eof = true;
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (!eof) ::shutdown(fd, SHUT_RDWR);  // unblocks a writer stuck on a full buffer
  writer.join();
  ::close(fd);
  if (!eof) return std::nullopt;
  return got;
}

}  // namespace vostel::e2e
