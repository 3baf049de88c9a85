// Time of one credential proof at the costs devices ask for by default.

#include <benchmark/benchmark.h>

#include "vostel/crypto/proof.hpp"

namespace {

using namespace vostel::crypto;

// Runs credential_proof over one fixed challenge, with the three cost parameters taken from the
// benchmark's arguments, so each iteration repeats the same derivation.
void BM_CredentialProof(benchmark::State& state) {
  AuthChallenge c;
  c.method = std::string(proof_method);
  c.params = {static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)),
              static_cast<std::uint32_t>(state.range(2))};
  c.salt.fill(7);
  c.nonce.fill(9);
  Key32 binding;
  const std::string credential = "contraseña";
  const ByteView cred(reinterpret_cast<const std::uint8_t*>(credential.data()), credential.size());
  for (auto _ : state) {
    auto proof = credential_proof(cred, c, binding);
    benchmark::DoNotOptimize(proof->data());
  }
}

// Three iterations are set by hand instead of calibrated, and wall-clock time is reported, which
// also covers work done on other threads.
BENCHMARK(BM_CredentialProof)->Args({65536, 3, 4})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
