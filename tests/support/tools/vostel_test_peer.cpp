// vostel-test-peer: a test signaling server on 127.0.0.1 with one test device registered on it,
// for trying vostel-session by hand and for the demonstration script. A test fixture, not a device.
//
// Prints one JSON line on standard output once both are up:
//   {"device":"100000001","echo_port":40123,"files":"/tmp/...","fingerprint":"...","password":"secreto","server":"ws://..."}
// then one line for every message the device receives ({"recibido": type, "canal": ..., "payload": ...};
// of a credential proof only its kind),
// and serves until standard input closes or SIGTERM/SIGINT arrives.
//
//   vostel-test-peer [--files DIR] [--second-monitor]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "vostel/test/signaling_server.hpp"
#include "vostel/test/test_device.hpp"

using nlohmann::json;
namespace test = vostel::test;

namespace {

// A TCP echo server on 127.0.0.1 for the device's tunnels to reach: bytes come back as they are,
// and the end of the client's sending half ends ours.
int start_echo_server() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  std::thread([fd] {
    for (;;) {
      int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) return;
      std::thread([client] {
        char buffer[16384];
        for (;;) {
          ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          for (ssize_t done = 0; done < n;) {
            ssize_t w = ::send(client, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
            if (w <= 0) {
              n = -1;
              break;
            }
            done += w;
          }
          if (n < 0) break;
        }
        ::shutdown(client, SHUT_WR);
        ::close(client);
      }).detach();
    }
  }).detach();
  return fd;
}

int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

void print_line(const json& j) {
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "uso: vostel-test-peer [--files DIR] [--second-monitor]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  test::TestDeviceConfig config;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) config.files_dir = argv[++i];
    else if (a == "--second-monitor") config.monitors.push_back({"1", 40, 40, 200});
    else return usage();
  }

  // Every thread started from here on leaves these signals to the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Both ends of the demonstration stay on loopback.
  ::setenv("VOSTEL_ICE_ADDRESSES", "127.0.0.1", 0);

  const int echo = start_echo_server();
  if (echo < 0) {
    std::fprintf(stderr, "vostel-test-peer: no se pudo abrir el servidor de eco\n");
    return 1;
  }
  test::SignalingServer server(test::SignalingServer::Options{});
  auto started = test::TestDevice::start(server.url(), std::move(config));
  if (!started) {
    std::fprintf(stderr, "vostel-test-peer: %s\n", started.error().to_string().c_str());
    return 1;
  }
  std::unique_ptr<test::TestDevice> device = std::move(*started);
  print_line({{"server", server.url()},
              {"device", device->id()},
              {"fingerprint", device->fingerprint()},
              {"password", "secreto"},
              {"echo_port", port_of(echo)},
              {"files", device->files_dir().string()}});

  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();

  // What reaches the device, as it arrives, so a caller can see its commands land.
  std::atomic<bool> stopping{false};
  std::thread reporter([&] {
    std::size_t shown = 0;
    while (!stopping.load()) {
      auto received = device->received();
      for (; shown < received.size(); ++shown) {
        const auto& m = received[shown];
        if (m.channel == "signaling") continue;
        json payload = m.payload;
        // A proof allows guessing the password offline: only its kind is shown.
        if (m.type == "auth.proof" && payload.is_object()) payload = {{"kind", payload.value("kind", json())}};
        json line = {{"recibido", m.type}, {"canal", m.channel}, {"payload", payload}};
        if (m.raw_size) line["bytes"] = m.raw_size;
        print_line(line);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  stopping.store(true);
  reporter.join();
  // A wedged teardown must not keep the caller waiting.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::_Exit(0);
  }).detach();
  device.reset();
  ::shutdown(echo, SHUT_RDWR);
  ::close(echo);
  return 0;
}
