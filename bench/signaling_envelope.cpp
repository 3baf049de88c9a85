// Cost of the envelope text form on the signaling hot path: reading each received message and
// writing each sent one, for a typical ICE candidate and a large offer.
#include <benchmark/benchmark.h>

#include "vostel/signaling/envelope.hpp"
#include "vostel/signaling/messages.hpp"

namespace {

using namespace vostel;

// Measures writing and parsing signaling envelopes with two inputs, a short candidate and a long
// offer. The messages are built before the timed loops, so only the conversion between envelope
// and text is counted.
signaling::Envelope candidate() {
  auto e = signaling::build_ice_candidate_message(
      {"s_0123456789", "candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host generation 0", "", 0});
  return std::move(*e).with_to("123456789");
}

// The repeated pair of lines is 80 characters long, so 75 copies reach exactly 6000.
signaling::Envelope offer() {
  std::string sdp;
  while (sdp.size() < 6000) sdp += "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n";
  auto e = signaling::new_signaling_message("offer", signaling::to_json(signaling::Sdp{"s_0123456789", sdp}));
  e->from = "123456789";
  return *e;
}

void BM_SerializeCandidate(benchmark::State& state) {
  const auto e = candidate();
  // DoNotOptimize keeps the compiler from dropping a result nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(signaling::serialize_envelope(e));
}
BENCHMARK(BM_SerializeCandidate);

void BM_DeserializeCandidate(benchmark::State& state) {
  // The text comes from the serializer itself, so parsing is measured on the form that is really
  // written.
  const std::string text = signaling::serialize_envelope(candidate());
  for (auto _ : state) benchmark::DoNotOptimize(signaling::deserialize_envelope(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DeserializeCandidate);

void BM_DeserializeOffer(benchmark::State& state) {
  const std::string text = signaling::serialize_envelope(offer());
  for (auto _ : state) benchmark::DoNotOptimize(signaling::deserialize_envelope(text));
  // The rate refers to the serialized text, which is longer than the SDP inside it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DeserializeOffer);

}  // namespace
BENCHMARK_MAIN();
