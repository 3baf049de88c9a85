// vostel-test-peer: a test signaling server on 127.0.0.1 with one test device (or, with --devices
// N, N of them) registered on it, for trying vostel-session by hand, for the demonstration script
// and for benchmarks. A test fixture, not a device.
//
// Prints one JSON line on standard output once all are up:
//   {"device":"100000001","echo_port":40123,"files":"/tmp/...","fingerprint":"...","password":"secreto","server":"ws://..."}
// With --devices N that line also lists every device (the first one included), each with its own
// id, password, fingerprint and files folder:
//   {..., "devices":[{"device":"100000001","files":"...","fingerprint":"...","password":"secreto"},
//                    {"device":"100000002","files":"...","fingerprint":"...","password":"secreto-2"}, ...]}
// The lines below and the actions are about the first device; with N > 1 a line about another
// device's messages or stages carries its id as "equipo".
// then one line for every message the device receives ({"recibido": type, "canal": ..., "payload": ...};
// of a credential proof only its kind) and a line {"etapa": ..., "sesiones": N} whenever the current
// session's stage changes ("idle", "connecting", "channels_open", "handshaken", "authenticated", "ready";
// from "handshaken" on with the session's "sas"), a line {"visor_se_fue": N, "sesiones": M} when the device
// sees the viewer leave (N sessions so far),
// and serves until standard input closes or SIGTERM/SIGINT arrives. Lines on standard input are
// actions on the current session: "drop" (the device's peer vanishes, as when its network goes),
// "close" (the device closes its peer connection: an SCTP ABORT, then its peer is torn down),
// "clipboard TEXT" (the device's clipboard changes to TEXT), "term JSON-STRING" (output on the last
// terminal the viewer opened), "term-refused" (the last terminal asked for is refused, without a
// reason), "stats JSON" (a statistics report), "hold-acks" (the chunks of uploads are no longer
// acknowledged), "flood N SECONDS" (N messages a second, terminal output and clipboard
// alternately; {"inundacion": sent} when done), "clipboards N BYTES" (N clipboard texts of BYTES
// bytes at once, numbered from 1; {"portapapeles": N} once handed to the device), "terms N BYTES"
// (N pieces of BYTES bytes of output at once on the last terminal the viewer opened, numbered from
// 1, each ending its line; {"terminal": N}), "offers N" (N
// files offered that the viewer never asked for, at once; {"ofertas": N}), "listing PATH" (an
// empty file.listing of PATH nobody asked for, on the bulk channel behind what was sent there
// before: its "listado" tells the viewer has read all of that), "lose" (a control
// message lost on the way, so the viewer loses the session), "resize N [WIDTHxHEIGHT]" (the next N
// pictures of the first monitor each of another size, or all of that one, then the configured size again); and on the device: "identity" (a new identity from
// the next session on, as after a reinstall; {"fingerprint": ...} follows), "code CODE" (CODE becomes
// a one-time code for the device at the server).
// The device accepts the trust token it issues, so a later connection can prove with it.
//
//   vostel-test-peer [--files DIR] [--second-monitor] [--size WIDTHxHEIGHT] [--fps N] [--name TEXT]
//                    [--content solid|box|still|noise]  (what the screens show; solid colours by default)
//                    [--announce WIDTHxHEIGHT] [--id ID] [--devices N] [--resizable]
// --resizable lets "resize" change the first monitor's picture size.
// --id asks the server for that id for the first device; --name is the host name the device reports; --announce makes it report screens of that size
// whatever size its pictures have.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "vostel/crypto/base64.hpp"
#include "vostel/runtime/malloc_policy.hpp"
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

// The terminal the viewer opened last ("" when none).
std::string last_term(const test::TestDevice& device) {
  std::string term_id;
  for (const auto& m : device.received())
    if (m.type == "term.open" && m.payload.is_object() && m.payload.contains("term_id") &&
        m.payload["term_id"].is_string())
      term_id = m.payload["term_id"].get<std::string>();
  return term_id;
}

void send_term(test::TestDevice& device, const std::string& term_id, const std::string& text) {
  if (!term_id.empty()) device.send(0, "term.data", {{"term_id", term_id}, {"data", vostel::crypto::b64_encode(text)}});
}

// `per_second` messages a second for `seconds`, in bursts every 10 ms: terminal lines and clipboard
// texts in turn, each numbered so the viewer's last one can be told.
void flood(std::unique_ptr<test::TestDevice>& device, std::mutex& device_mutex, int per_second, int seconds) {
  const auto start = std::chrono::steady_clock::now();
  const long total = static_cast<long>(per_second) * seconds;
  long sent = 0;
  std::string term_id;
  {
    std::lock_guard lock(device_mutex);
    if (!device) return;
    term_id = last_term(*device);
  }
  for (int tick = 1; sent < total; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * tick));
    const long due = std::min(total, static_cast<long>(per_second) * tick / 100);
    std::lock_guard lock(device_mutex);
    if (!device) return;
    for (; sent < due; ++sent) {
      if (sent % 2 == 0) send_term(*device, term_id, "línea " + std::to_string(sent) + "\r\n");
      else device->push_clipboard("portapapeles " + std::to_string(sent));
    }
  }
  print_line({{"inundacion", sent}});
}

int usage() {
  std::fprintf(stderr,
               "uso: vostel-test-peer [--files DIR] [--second-monitor] [--size ANCHOxALTO] [--fps N] [--name TEXTO]"
               " [--announce ANCHOxALTO] [--id ID] [--devices N] [--resizable] [--content solid|box|still|noise]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vostel::rt::set_malloc_policy();
  test::TestDeviceConfig config;
  int announce_w = 0, announce_h = 0;
  int device_count = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) config.files_dir = argv[++i];
    else if (a == "--resizable") config.resizable = true;
    else if (a == "--content" && i + 1 < argc) {
      const std::string kind = argv[++i];
      if (kind == "solid") config.content = test::DeviceContent::Solid;
      else if (kind == "box") config.content = test::DeviceContent::MovingBox;
      else if (kind == "still") config.content = test::DeviceContent::Still;
      else if (kind == "noise") config.content = test::DeviceContent::Noise;
      else return usage();
    }
    else if (a == "--second-monitor") config.monitors.push_back({"1", 40, 40, 200});
    else if (a == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &config.width, &config.height) != 2 || config.width < 16 ||
          config.height < 16 || config.width > 8192 || config.height > 8192)
        return usage();
    } else if (a == "--fps" && i + 1 < argc) {
      config.fps = std::atoi(argv[++i]);
      if (config.fps < 1 || config.fps > 120) return usage();
    } else if (a == "--devices" && i + 1 < argc) {
      device_count = std::atoi(argv[++i]);
      if (device_count < 1 || device_count > 16) return usage();
    } else if (a == "--id" && i + 1 < argc) {
      config.device_id = argv[++i];
    } else if (a == "--name" && i + 1 < argc) {
      config.host_name = argv[++i];
    } else if (a == "--announce" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &announce_w, &announce_h) != 2 || announce_w < 1 || announce_h < 1)
        return usage();
    } else return usage();
  }
  config.auth.trust_tokens.push_back(config.auth.issued_token);
  if (announce_w > 0) {
    config.ready_monitors = json::array();
    for (std::size_t m = 0; m < config.monitors.size(); ++m)
      config.ready_monitors.push_back({{"id", config.monitors[m].name},
                                       {"track_id", "vostel-" + config.monitors[m].name},
                                       {"x", static_cast<int>(m) * announce_w},
                                       {"y", 0},
                                       {"width", announce_w},
                                       {"height", announce_h},
                                       {"primary", m == 0}});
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
  // Static: the action threads may outlive main's frame while the process ends. Sized once, so
  // references to its elements stay valid; a device is only reset, never erased.
  static std::vector<std::unique_ptr<test::TestDevice>> devices(static_cast<std::size_t>(device_count));
  std::vector<std::string> passwords;
  for (int n = 0; n < device_count; ++n) {
    test::TestDeviceConfig own = config;
    if (n > 0) {
      // Each device is a device of its own: identity, password, token and id.
      own.identity = vostel::crypto::Identity::generate();
      own.auth.password = "secreto-" + std::to_string(n + 1);
      own.auth.issued_token = config.auth.issued_token + "_" + std::to_string(n + 1);
      own.auth.trust_tokens = {own.auth.issued_token};
      own.device_id.reset();
      own.files_dir.clear();
    }
    passwords.push_back(own.auth.password);
    auto started = test::TestDevice::start(server.url(), std::move(own));
    if (!started) {
      std::fprintf(stderr, "vostel-test-peer: %s\n", started.error().to_string().c_str());
      return 1;
    }
    devices[static_cast<std::size_t>(n)] = std::move(*started);
  }
  static std::unique_ptr<test::TestDevice>& device = devices.front();
  json first = {{"server", server.url()},
                {"device", device->id()},
                {"fingerprint", device->fingerprint()},
                {"password", passwords.front()},
                {"echo_port", port_of(echo)},
                {"files", device->files_dir().string()}};
  if (device_count > 1) {
    first["devices"] = json::array();
    for (std::size_t n = 0; n < devices.size(); ++n)
      first["devices"].push_back({{"device", devices[n]->id()},
                                  {"fingerprint", devices[n]->fingerprint()},
                                  {"password", passwords[n]},
                                  {"files", devices[n]->files_dir().string()}});
  }
  print_line(first);

  // Actions arrive on standard input; the device is only touched under this lock, and not after teardown.
  static std::mutex device_mutex;
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(device_mutex);
      if (!device) break;
      if (line == "drop") device->drop_peer();
      else if (line == "close") device->close_peer();
      else if (line.starts_with("clipboard ")) device->push_clipboard(line.substr(10));
      else if (line == "hold-acks") device->hold_acks(true);
      else if (line.starts_with("stats ")) {
        const json report = json::parse(line.substr(6), nullptr, false);
        if (!report.is_discarded()) device->send_stats(report);
      }
      else if (line == "term-refused") {
        // The last terminal the viewer asked for could not be opened, and the device gives no reason.
        const std::string id = last_term(*device);
        if (!id.empty()) device->send(0, "term.opened", {{"term_id", id}, {"ok", false}});
      } else if (line.starts_with("term ")) {
        const json text = json::parse(line.substr(5), nullptr, false);
        if (text.is_string()) send_term(*device, last_term(*device), text.get<std::string>());
      } else if (line == "lose") {
        // One control message lost on the way (as one too big for the channel would be), then one
        // that shows the gap: the viewer cannot read anything more of this session.
        device->lose(0, "clipboard.push", {{"text", "perdido"}});
        device->push_clipboard("después de la pérdida");
      } else if (line.starts_with("terms ")) {
        int count = 0, bytes = 0;
        if (std::sscanf(line.c_str() + 6, "%d %d", &count, &bytes) == 2 && count > 0 && bytes > 0) {
          const std::string term_id = last_term(*device);
          for (int n = 1; n <= count; ++n) {
            std::string text = "salida " + std::to_string(n) + " ";
            text.resize(std::max<std::size_t>(text.size(), static_cast<std::size_t>(bytes) - 2), '.');
            send_term(*device, term_id, text + "\r\n");
          }
          print_line({{"terminal", count}});
        }
      } else if (line.starts_with("clipboards ")) {
        int count = 0, bytes = 0;
        if (std::sscanf(line.c_str() + 11, "%d %d", &count, &bytes) == 2 && count > 0 && bytes > 0) {
          for (int n = 1; n <= count; ++n) {
            std::string text = "portapapeles " + std::to_string(n) + " ";
            text.resize(std::max<std::size_t>(text.size(), static_cast<std::size_t>(bytes)), 'x');
            device->push_clipboard(text);
          }
          print_line({{"portapapeles", count}});
        }
      } else if (line.starts_with("resize ")) {
        int pictures = 0, width = 0, height = 0;
        if (std::sscanf(line.c_str() + 7, "%d %dx%d", &pictures, &width, &height) >= 1)
          device->vary_picture_size(pictures, width, height);
      } else if (line.starts_with("offers ")) {
        const int count = std::atoi(line.c_str() + 7);
        for (int n = 1; n <= count; ++n)
          device->send(2, "file.offer",
                       {{"transfer_id", "no-pedido-" + std::to_string(n)},
                        {"name", "regalo-" + std::to_string(n) + ".bin"},
                        {"size", "1024"},
                        {"hash", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
                        {"chunk_size", 16384}});
        print_line({{"ofertas", count}});
      } else if (line.starts_with("listing ")) {
        device->send(2, "file.listing", {{"path", line.substr(8)}, {"entries", json::array()}});
      } else if (line.starts_with("flood ")) {
        int per_second = 0, seconds = 0;
        if (std::sscanf(line.c_str() + 6, "%d %d", &per_second, &seconds) == 2 && per_second > 0 && seconds > 0)
          std::thread(flood, std::ref(device), std::ref(device_mutex), per_second, seconds).detach();
      } else if (line == "identity") {
        device->configure([](test::TestDeviceConfig& c) { c.identity = vostel::crypto::Identity::generate(); });
        print_line({{"fingerprint", device->fingerprint()}});
      } else if (line.starts_with("code ")) {
        server.add_one_time_code(line.substr(5), device->id());
      } else if (!line.empty()) std::fprintf(stderr, "vostel-test-peer: acción desconocida: %s\n", line.c_str());
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();

  // What reaches each device, as it arrives, so a caller can see its commands land.
  std::atomic<bool> stopping{false};
  std::thread reporter([&] {
    std::vector<std::uint64_t> shown(devices.size(), 0);
    std::vector<std::uint64_t> departures(devices.size(), 0);
    std::vector<test::TestDevice::Stage> stages(devices.size(), test::TestDevice::Stage::Idle);
    while (!stopping.load()) {
      for (std::size_t n = 0; n < devices.size(); ++n) {
        auto& d = *devices[n];
        auto tagged = [&](json line) {
          if (n > 0) line["equipo"] = d.id();
          print_line(line);
        };
        if (auto gone = d.viewer_departures(); gone != departures[n]) {
          departures[n] = gone;
          tagged({{"visor_se_fue", gone}, {"sesiones", d.sessions()}});
        }
        if (auto now = d.stage(); now != stages[n]) {
          stages[n] = now;
          static const char* const names[] = {"idle", "connecting", "channels_open", "handshaken", "authenticated", "ready"};
          json line = {{"etapa", names[static_cast<int>(now)]}, {"sesiones", d.sessions()}};
          // What the viewer should show for the user to compare, once the handshake is done.
          if (auto sas = d.sas(); sas && now >= test::TestDevice::Stage::Handshaken) line["sas"] = *sas;
          tagged(line);
        }
        // Counted over every message, as only the latest ones are kept: a big transfer's chunks
        // must not stop the report.
        std::uint64_t total = 0;
        auto received = d.received(total);
        const std::size_t fresh = static_cast<std::size_t>(std::min<std::uint64_t>(total - shown[n], received.size()));
        shown[n] = total;
        for (std::size_t i = received.size() - fresh; i < received.size(); ++i) {
          const auto& m = received[i];
          if (m.channel == "signaling") continue;
          json payload = m.payload;
          // A proof allows guessing the password offline: only its kind is shown.
          if (m.type == "auth.proof" && payload.is_object()) payload = {{"kind", payload.value("kind", json())}};
          json line = {{"recibido", m.type}, {"canal", m.channel}, {"payload", payload}};
          if (m.raw_size) line["bytes"] = m.raw_size;
          tagged(line);
        }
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
    for (auto& d : devices) d.reset();
  }
  ::shutdown(echo, SHUT_RDWR);
  ::close(echo);
  return 0;
}
