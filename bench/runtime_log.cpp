// Cost of one log line and of reading a typical signaling envelope.
#include <benchmark/benchmark.h>

#include "vostel/runtime/json.hpp"
#include "vostel/runtime/log.hpp"

namespace json = vostel::json;
namespace vlog = vostel::log;

namespace {

// The sample text carries no "re" or "to", while "from" is present.
struct Envelope {
  std::uint16_t v = 0;
  std::string t;
  std::string id;
  std::int64_t ts = 0;
  std::optional<std::string> re, to, from;
  json::Json d;
};

}  // namespace

// A specialization must be declared in a namespace that encloses its template, so the unnamed
// namespace closes before this and reopens after it.
template <>
struct json::Record<Envelope> {
  static constexpr std::string_view name = "Envelope";
  // Ties each JSON key to its member by pointer; a member added to Envelope needs an entry here
  // too.
  static constexpr auto fields = json::fields(
      json::field("v", &Envelope::v), json::field("t", &Envelope::t), json::field("id", &Envelope::id),
      json::field("ts", &Envelope::ts), json::field("re", &Envelope::re), json::field("to", &Envelope::to),
      json::field("from", &Envelope::from), json::field("d", &Envelope::d));
};

namespace {

// The two raw literals join into one text: the first ends at the comma after "from", the second
// adds "d" and the closing brace.
constexpr std::string_view kEnvelope =
    R"({"v":1,"t":"ice_candidate","id":"m_a1b2c3d4e5","ts":1767323045123,"from":"123456789",)"
    R"("d":{"candidate":"candidate:1 1 UDP 2122252543 127.0.0.1 51234 typ host","sdpMid":"0","sdpMLineIndex":0}})";

void BM_LogLineToSink(benchmark::State& state) {
  vlog::set_filter("info");
  vlog::set_color(false);
  std::size_t bytes = 0;
  vlog::set_sink([&](std::string_view line) { bytes += line.size(); });
  std::string via = "relay";
  for (auto _ : state) vlog::info("vostel_viewer_core", "ruta de la sesión", {{"via", via}, {"bytes", 1234u}});
  benchmark::DoNotOptimize(bytes);
  // The sink holds a reference to the local byte count, so it is replaced before that variable
  // goes out of scope.
  vlog::set_sink({});
}
BENCHMARK(BM_LogLineToSink);

void BM_LogFilteredOut(benchmark::State& state) {
  // The line logged below has another target and the lower level debug, so the loop times a
  // rejected line.
  vlog::set_filter("vostel_viewer=info");
  for (auto _ : state) vlog::debug("vostel_agent::session", "nada", {{"n", 1}});
}
BENCHMARK(BM_LogFilteredOut);

void BM_ReadEnvelopeFromText(benchmark::State& state) {
  for (auto _ : state) {
    auto e = json::read<Envelope>(kEnvelope);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_ReadEnvelopeFromText);

void BM_ParseAndWriteTree(benchmark::State& state) {
  for (auto _ : state) {
    // The tree is dereferenced straight away, so kEnvelope must stay well-formed JSON.
    auto j = json::parse(kEnvelope);
    auto s = json::write(*j);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ParseAndWriteTree);

}  // namespace

// Defines main, which has to sit outside the unnamed namespace to be the program's entry point.
BENCHMARK_MAIN();
