// Frame sealing and opening against the bare AEAD call they wrap, in the same run.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "vostel/crypto/frames.hpp"

namespace {

using namespace vostel::crypto;

// Measures sealing and opening of binary frames with 16 KiB and 64 KiB payloads, each next to a
// direct libsodium call on a buffer of comparable layout, so that the wrapper's cost shows as the
// difference. The opening benchmark builds a viewer and a host from one random root and feeds the
// host frames the viewer sealed beforehand. Rates count payload bytes, not the framing around
// them.
Key32 root() {
  Key32 k;
  randombytes_buf(k.data(), k.size());
  return k;
}

SessionKeys keys(const Key32& r, bool is_viewer) {
  return SessionKeys(r, Identity::generate().public_key_value(), 0, is_viewer);
}

void BM_SealFrame(benchmark::State& state) {
  const Key32 r = root();
  SessionKeys k = keys(r, true);
  ChannelCipher c = *channel_keys(k, ChannelId::Bulk);
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto frame = seal_frame(c.sealer, FrameKind::Binary, payload);
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenFrame(benchmark::State& state) {
  const Key32 r = root();
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  constexpr std::size_t batch = 256;
  SessionKeys viewer = keys(r, true);
  ChannelCipher vc = *channel_keys(viewer, ChannelId::Bulk);
  std::vector<Bytes> frames;
  // Sealed before the timed loop and kept in sealing order, which is the order the opener gets
  // them in.
  for (std::size_t i = 0; i < batch; ++i) frames.push_back(*seal_frame(vc.sealer, FrameKind::Binary, payload));
  SessionKeys host = keys(r, false);
  ChannelCipher hc = *channel_keys(host, ChannelId::Bulk);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      // After 256 frames the opener goes back to its starting position, so the same batch can be
      // opened again from frames[0]. The reset happens with the timer paused.
      hc.opener.set_position_for_test(0, 0);
      next = 0;
      state.ResumeTiming();
    }
    auto opened = open_frame(hc.opener, frames[next++]);
    benchmark::DoNotOptimize(opened->payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The same work with nothing around it: the plaintext already in place, one output buffer.
void BM_BareAeadEncrypt(benchmark::State& state) {
  const Key32 key = root();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::uint8_t header[13] = {1};
  for (auto _ : state) {
    // The 30 extra bytes are 13 of header, one plaintext byte ahead of the payload and 16 of tag:
    // a payload of 16384 makes a frame of 16414.
    std::vector<std::uint8_t> frame(n + 30);
    std::copy_n(header, 13, frame.data());
    frame[13] = 2;
    std::fill_n(frame.data() + 14, n, 0x5a);
    // Encrypts in place: n + 1 bytes from offset 13 onto themselves, with the tag at offset 14 +
    // n. The 13 header bytes are the associated data, and the last 12 of them serve as the nonce.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(frame.data() + 13, frame.data() + 14 + n, nullptr,
                                                       frame.data() + 13, n + 1, frame.data(), 13, nullptr,
                                                       frame.data() + 1, key.data());
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_BareAeadDecrypt(benchmark::State& state) {
  const Key32 key = root();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> frame(n + 30, 0x5a);
  frame[0] = 1;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(frame.data() + 13, frame.data() + 14 + n, nullptr,
                                                     frame.data() + 13, n + 1, frame.data(), 13, nullptr,
                                                     frame.data() + 1, key.data());
  for (auto _ : state) {
    // Decrypting into a separate buffer leaves frame encrypted, so each iteration can open it
    // again.
    std::vector<std::uint8_t> plain(n + 1);
    int rc = crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, frame.data() + 13, n + 1,
                                                                frame.data() + 14 + n, frame.data(), 13,
                                                                frame.data() + 1, key.data());
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_SealFrame)->Arg(16 * 1024)->Arg(64 * 1024);
BENCHMARK(BM_BareAeadEncrypt)->Arg(16 * 1024)->Arg(64 * 1024);
BENCHMARK(BM_OpenFrame)->Arg(16 * 1024)->Arg(64 * 1024);
BENCHMARK(BM_BareAeadDecrypt)->Arg(16 * 1024)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
