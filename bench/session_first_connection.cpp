// The first connection of a process against the later ones: the viewer's side of a connection from
// the device's offer to its answer (and with the peer's creation before it), once the media stack
// is cold (nothing loaded yet) and once after the start-up warm-up has run. Each case must run in a
// process of its own (bench/run-all does so); the offer comes from a device made in a child
// process, so nothing of the media stack is loaded here before the first connection.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "vostel/agent/rtc/peer.hpp"
#include "vostel/agent/rtc/warm_up.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/test/device_media.hpp"

namespace {

namespace rt = vostel::rt;
namespace rtc = vostel::agent::rtc;
namespace test = vostel::test;
using Clock = std::chrono::steady_clock;

// A device offer (two monitors) made in a child process, read back through a pipe.
std::optional<std::string> offer_from_child() {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    const int out = fds[1];
    test::DeviceCallbacks callbacks;
    callbacks.on_offer = [out](std::string sdp) {
      for (std::size_t done = 0; done < sdp.size();) {
        const ssize_t n = ::write(out, sdp.data() + done, sdp.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    };
    test::DeviceMediaConfig config;
    config.monitors = {{"0", 200, 40, 40}, {"1", 40, 40, 200}};
    config.width = 1280;
    config.height = 720;
    auto device = test::DeviceMedia::start(std::move(config), std::move(callbacks));
    if (!device) ::_exit(1);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    ::_exit(1);
  }
  ::close(fds[1]);
  std::string sdp;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) sdp.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (sdp.empty()) return std::nullopt;
  return sdp;
}

struct Timing {
  double offer_to_answer_ms = 0;  // the offer set, answered and the answer set
  double with_creation_ms = 0;    // the same with the peer's creation before it
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

rt::Task<std::variant<Timing, std::string>> answer_once(rt::Executor executor, std::string offer) {
  rtc::PeerConfig config;
  config.local_addresses = {"127.0.0.1"};
  const auto start = Clock::now();
  auto peer = rtc::PeerConnection::create(executor, config, nullptr);
  if (!peer) co_return peer.error().to_string();
  const auto created = Clock::now();
  std::string failure;
  if (auto s = co_await (*peer)->set_remote_offer(std::move(offer)); !s) failure = s.error().to_string();
  if (failure.empty()) {
    auto answer = co_await (*peer)->create_answer();
    if (!answer) failure = answer.error().to_string();
    else if (auto s = co_await (*peer)->set_local_answer(std::move(*answer)); !s) failure = s.error().to_string();
  }
  const auto answered = Clock::now();
  (void)co_await (*peer)->close();
  if (!failure.empty()) co_return failure;
  co_return Timing{ms_between(created, answered), ms_between(start, answered)};
}

// state.range(0): 0 = cold (nothing loaded), 1 = after the start-up warm-up.
void BM_FirstConnectionOfProcess(benchmark::State& state) {
  const auto offer = offer_from_child();
  if (!offer) return state.SkipWithError("el proceso hijo no dio ninguna oferta");
  double warm_up_ms = 0;
  if (state.range(0) == 1) {
    const auto start = Clock::now();
    std::thread(rtc::warm_up_media).join();
    warm_up_ms = ms_between(start, Clock::now());
  }
  rt::Runtime runtime(4);
  constexpr int kLater = 8;
  Timing first, later;
  for (auto _ : state) {
    for (int i = 0; i <= kLater; ++i) {
      auto result = rt::block_on(runtime, answer_once(runtime.executor(), *offer));
      if (auto* error = std::get_if<std::string>(&result)) return state.SkipWithError(error->c_str());
      const auto& t = std::get<Timing>(result);
      if (i == 0) {
        first = t;
        state.SetIterationTime(t.offer_to_answer_ms / 1000);
      } else {
        later.offer_to_answer_ms += t.offer_to_answer_ms / kLater;
        later.with_creation_ms += t.with_creation_ms / kLater;
      }
    }
  }
  state.counters["warm_up_ms"] = warm_up_ms;
  state.counters["first_offer_to_answer_ms"] = first.offer_to_answer_ms;
  state.counters["later_offer_to_answer_ms"] = later.offer_to_answer_ms;
  state.counters["first_to_later"] = first.offer_to_answer_ms / later.offer_to_answer_ms;
  state.counters["first_with_creation_ms"] = first.with_creation_ms;
  state.counters["later_with_creation_ms"] = later.with_creation_ms;
  state.counters["first_to_later_with_creation"] = first.with_creation_ms / later.with_creation_ms;
}

}  // namespace

BENCHMARK(BM_FirstConnectionOfProcess)->ArgName("calentada")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
