// A whole session against a libwebrtc sender: the test device's protocol with its media on a
// headless Chromium page (a moving canvas picture, H.264 first), through the viewer's session
// driver. Prints, 2, 5 and 10 s after the session is ready, the sender's bitrate and encoded
// pictures per second (its outbound-rtp statistics, over the second before) and the pictures per
// second the viewer decoded and showed, at 720p and 1080p.
//
//   bench_session_libwebrtc_sender [--runs N] [--sizes 720,1080] [--fps 30]
//
// Run as root, it first moves into a network namespace of its own with only the loopback interface
// up: Chromium would otherwise also check from its other interfaces' addresses, and the session
// could end up on one of those (a peer-reflexive pair) instead of 127.0.0.1.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../tests/e2e/session_harness.hpp"

namespace {

namespace test = vostel::test;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using vostel::e2e::SessionRun;

struct Sample {
  Clock::time_point at;
  std::uint64_t shown = 0;  // pictures the viewer showed so far
  std::optional<json> sender;  // the sender's latest statistics
};

struct SenderStats {
  std::mutex mutex;
  std::optional<json> latest;
  std::optional<json> previous;
  void push(std::string text) {
    json j = json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("bytesSent")) return;
    std::lock_guard lock(mutex);
    previous = std::move(latest);
    latest = std::move(j);
  }
  std::pair<std::optional<json>, std::optional<json>> both() {
    std::lock_guard lock(mutex);
    return {previous, latest};
  }
};

struct Point {
  double sender_kbps = 0, sender_fps = 0, viewer_fps = 0, available_kbps = 0;
  std::string resolution;
};

// Rates over the second before `at`: the sender's from its last two reports (a second apart), the
// viewer's from the shown-picture count.
Point point_at(const std::deque<Sample>& samples, Clock::time_point at,
               const std::pair<std::optional<json>, std::optional<json>>& sender) {
  Point p;
  const Sample* now = nullptr;
  const Sample* before = nullptr;
  for (const auto& s : samples) {
    if (s.at <= at) now = &s;
    if (s.at <= at - std::chrono::seconds(1)) before = &s;
  }
  if (now && before && now != before)
    p.viewer_fps = double(now->shown - before->shown) / std::chrono::duration<double>(now->at - before->at).count();
  const auto& [prev, last] = sender;
  if (prev && last) {
    const double dt = ((*last).value("timestamp", 0.0) - (*prev).value("timestamp", 0.0)) / 1000.0;
    if (dt > 0) {
      p.sender_kbps = ((*last).value("bytesSent", 0.0) - (*prev).value("bytesSent", 0.0)) * 8 / 1000 / dt;
      p.sender_fps = ((*last).value("framesEncoded", 0.0) - (*prev).value("framesEncoded", 0.0)) / dt;
    }
    p.available_kbps = (*last).value("availableOutgoingBitrate", 0.0) / 1000;
    p.resolution = std::to_string((*last).value("frameWidth", 0)) + "x" + std::to_string((*last).value("frameHeight", 0));
  }
  return p;
}

bool one_run(int height, int fps, int run) {
  const int width = height * 16 / 9;
  test::SignalingServer server(test::SignalingServer::Options{});
  auto stats = std::make_shared<SenderStats>();
  test::TestDeviceConfig config;
  config.media_backend = test::MediaBackend::Chromium;
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.monitors = {{"0", 0, 0, 0}};
  config.on_sender_stats = [stats](std::string text) { stats->push(std::move(text)); };
  auto device = test::TestDevice::start(server.url(), config);
  if (!device) {
    std::printf("%dp run %d: the device did not start: %s\n", height, run, device.error().to_string().c_str());
    return false;
  }
  SessionRun::Options options;
  options.params = vostel::e2e::params_for(**device);
  SessionRun session(server, options);
  if (!session.wait_event("lista", std::chrono::seconds(60))) {
    std::printf("%dp run %d: the session did not become ready\n", height, run);
    return false;
  }
  const auto ready = Clock::now();
  std::deque<Sample> samples;
  const int marks[] = {2, 5, 10};
  std::string line = std::to_string(height) + "p run " + std::to_string(run) + ":";
  for (int mark : marks) {
    const auto at = ready + std::chrono::seconds(mark);
    while (Clock::now() < at) {
      samples.push_back({Clock::now(), session.frame_count("0"), std::nullopt});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    samples.push_back({Clock::now(), session.frame_count("0"), std::nullopt});
    const Point p = point_at(samples, Clock::now(), stats->both());
    char buf[256];
    std::snprintf(buf, sizeof buf, "  t=%2ds sender %6.0f kbit/s %4.1f fps (%s, path %5.0f kbit/s) | viewer %4.1f fps;",
                  mark, p.sender_kbps, p.sender_fps, p.resolution.c_str(), p.available_kbps, p.viewer_fps);
    line += buf;
  }
  const auto [prev, last] = stats->both();
  if (last)
    line += "  totals: " + std::to_string(last->value("framesEncoded", 0)) + " encoded, " +
            std::to_string(session.frame_count("0")) + " shown, nack " + std::to_string(last->value("nackCount", 0)) +
            ", pli " + std::to_string(last->value("pliCount", 0)) + ", rtx " +
            std::to_string(last->value("retransmittedPacketsSent", 0)) + ", limit " +
            last->value("qualityLimitationReason", std::string("?")) + ", " +
            last->value("encoderImplementation", std::string("?"));
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return true;
}

// A network namespace of our own with its loopback up; false when this process may not make one.
bool loopback_only_namespace() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  ::close(fd);
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: a namespace is per thread when made.
  const bool isolated = loopback_only_namespace();
  std::printf("network: %s\n", isolated ? "a namespace of its own, loopback only" : "the machine's (loopback candidates only)");
  int runs = 3, fps = 30;
  std::vector<int> sizes = {720, 1080};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--fps")) fps = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--sizes")) {
      sizes.clear();
      for (const char* p = argv[i + 1]; *p;) {
        sizes.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p) ++p;
      }
    }
  }
  int failed = 0;
  for (int height : sizes)
    for (int run = 1; run <= runs; ++run) failed += !one_run(height, fps, run);
  return failed ? 1 : 0;
}
