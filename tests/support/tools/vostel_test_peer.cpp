// vostel-test-peer: a test signaling server on 127.0.0.1 with one test device registered on it,
// for trying vostel-session by hand and for the demonstration script. A test fixture, not a device.
//
// Prints one JSON line on standard output once both are up:
//   {"device":"100000001","echo_port":40123,"files":"/tmp/...","fingerprint":"...","password":"secreto","server":"ws://..."}
// then one line for every message the device receives ({"recibido": type, "canal": ..., "payload": ...};
// of a credential proof only its kind) and a line {"etapa": ..., "sesiones": N} whenever the current
// session's stage changes ("idle", "connecting", "channels_open", "handshaken", "authenticated", "ready"),
// and serves until standard input closes or SIGTERM/SIGINT arrives. Lines on standard input are
// actions on the current session: "drop" (the device's peer vanishes, as when its network goes),
// "clipboard TEXT" (the device's clipboard changes to TEXT).
// The device accepts the trust token it issues, so a later connection can prove with it.
//
//   vostel-test-peer [--files DIR] [--second-monitor] [--size WIDTHxHEIGHT] [--fps N]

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
#include <mutex>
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
  std::fprintf(stderr, "uso: vostel-test-peer [--files DIR] [--second-monitor] [--size ANCHOxALTO] [--fps N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  test::TestDeviceConfig config;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) config.files_dir = argv[++i];
    else if (a == "--second-monitor") config.monitors.push_back({"1", 40, 40, 200});
    else if (a == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &config.width, &config.height) != 2 || config.width < 16 ||
          config.height < 16 || config.width > 7680 || config.height > 4320)
        return usage();
    } else if (a == "--fps" && i + 1 < argc) {
      config.fps = std::atoi(argv[++i]);
      if (config.fps < 1 || config.fps > 120) return usage();
    } else return usage();
  }
  config.auth.trust_tokens.push_back(config.auth.issued_token);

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

  // Actions arrive on standard input; the device is only touched under this lock, and not after teardown.
  static std::mutex device_mutex;
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(device_mutex);
      if (!device) break;
      if (line == "drop") device->drop_peer();
      else if (line.starts_with("clipboard ")) device->push_clipboard(line.substr(10));
      else if (!line.empty()) std::fprintf(stderr, "vostel-test-peer: acción desconocida: %s\n", line.c_str());
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();

  // What reaches the device, as it arrives, so a caller can see its commands land.
  std::atomic<bool> stopping{false};
  std::thread reporter([&] {
    std::size_t shown = 0;
    auto stage = test::TestDevice::Stage::Idle;
    while (!stopping.load()) {
      if (auto now = device->stage(); now != stage) {
        stage = now;
        static const char* const names[] = {"idle", "connecting", "channels_open", "handshaken", "authenticated", "ready"};
        print_line({{"etapa", names[static_cast<int>(now)]}, {"sesiones", device->sessions()}});
      }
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
  {
    std::lock_guard lock(device_mutex);
    device.reset();
  }
  ::shutdown(echo, SHUT_RDWR);
  ::close(echo);
  return 0;
}
