// What a picture stream's comparison costs at 1080p: a still picture (every row compared, nothing
// carried), a small box that moved (a few tiles carried), noise (everything changed: carried whole).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "picture_diff.hpp"

using vostel::viewer::PictureDiff;
using vostel::viewer_core::ScreenFrame;

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;

std::vector<std::uint8_t> message(std::uint32_t seed) {
  std::vector<std::uint8_t> m(1 + 1 + 8 + std::size_t(kW) * kH * 4);
  m[0] = 1;
  m[1] = '0';
  for (int i = 0; i < 4; ++i) {
    m[2 + i] = static_cast<std::uint8_t>(kW >> (8 * i));
    m[6 + i] = static_cast<std::uint8_t>(kH >> (8 * i));
  }
  std::mt19937 random(seed);
  for (std::size_t i = 10; i < m.size(); i += 4) m[i] = static_cast<std::uint8_t>(random());
  return m;
}

// Two pictures taken in turn: `b` differs from `a` by a 40x40 box or everywhere.
void run(benchmark::State& state, bool same, bool noise) {
  auto a = message(1);
  auto b = noise ? message(2) : a;
  if (!same && !noise)
    for (std::uint32_t y = 500; y < 540; ++y) std::memset(b.data() + 10 + (std::size_t(y) * kW + 900) * 4, 0xff, 40 * 4);
  auto fa = ScreenFrame::from_message(std::move(a));
  auto fb = ScreenFrame::from_message(std::move(b));
  PictureDiff diff;
  diff.next(fa);
  bool flip = false;
  std::size_t carried = 0;
  for (auto _ : state) {
    flip = !flip;
    auto m = diff.next(flip ? fb : fa);
    carried += m.head.size() + m.body.size();
    benchmark::DoNotOptimize(m);
  }
  state.counters["bytes_carried"] = benchmark::Counter(static_cast<double>(carried), benchmark::Counter::kAvgIterations);
}

void BM_Still1080p(benchmark::State& state) { run(state, true, false); }
void BM_SmallBox1080p(benchmark::State& state) { run(state, false, false); }
void BM_Noise1080p(benchmark::State& state) { run(state, false, true); }

}  // namespace

BENCHMARK(BM_Still1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallBox1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Noise1080p)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
