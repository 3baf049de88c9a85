// The session driver's handling of device messages on an established session: control frames
// (session.*, stats.report, term.*, clipboard.push, auth.*) and bulk frames (file.*, tunnel.*),
// sealed with the device's keys so that the JSON reaches the dispatch, or raw. The peer has no
// open channels, so every answer the driver sends fails and must come back as an error.
// Invariants: no crash, no hang, nothing outside the downloads folder, only regular files in it.
//
// Input: messages of [selector byte][16-bit length][bytes]. Selector bits 0-1: 0 and 2 the control
// channel, 1 the bulk channel, 3 the bulk or (bit 4) the input channel; bit 2 seals the bytes with the device's sealer of that channel (else
// they are passed raw); bit 3 seals them as a binary frame instead of JSON.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attempt.hpp"
#include "fuzz_input.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/runtime.hpp"

namespace fs = std::filesystem;
namespace vc = vostel::viewer_core;
namespace d = vostel::viewer_core::detail;
namespace crypto = vostel::crypto;
namespace rt = vostel::rt;

namespace {

fs::path root;
fs::path downloads;
rt::Runtime* runtime = nullptr;
std::optional<crypto::PublicKey> host_key;

crypto::Key32 root_key() {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(0x42);
  return crypto::Key32(std::span<const std::uint8_t, 32>(bytes));
}

crypto::Identity viewer_identity() {
  std::array<std::uint8_t, 32> seed{};
  auto id = crypto::Identity::from_seed(seed);
  if (!id) std::abort();
  return std::move(*id);
}

void check_folders() {
  using vostel::fuzz::check;
  for (const auto& e : fs::directory_iterator(root))
    check(e.path() == downloads, "nothing beside the downloads folder");
  if (!fs::exists(downloads)) return;
  for (const auto& e : fs::recursive_directory_iterator(downloads))
    check(e.symlink_status().type() == fs::file_type::regular, "only regular files in the downloads folder");
}

void drain(vc::ProgressReceiver& events) {
  while (events.try_recv()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vostel::log::set_sink([](std::string_view) {});
  std::string dir = (fs::temp_directory_path() / "vostel-fuzz-session-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  root = dir;
  downloads = root / "descargas";
  runtime = new rt::Runtime(2);
  std::array<std::uint8_t, 32> host_seed;
  host_seed.fill(1);
  auto host = crypto::Identity::from_seed(host_seed);
  if (!host) std::abort();
  host_key = host->public_key_value();
  std::atexit([] { std::error_code ec; fs::remove_all(root, ec); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using In = vostel::fuzz::Input;
  In in(data, size);
  {
    auto [events_tx, events_rx] = vc::event_channel_new();
    auto handle = std::make_shared<vc::SessionHandle>();
    d::AttemptInputs inputs{vc::SessionParams{}, std::nullopt, nullptr, handle, std::move(events_tx), nullptr,
                            viewer_identity()};
    vc::ViewerPeer peer{"s_fuzz", nullptr, std::make_shared<vostel::agent::rtc::ChannelSlots>()};
    auto made = d::Attempt::established(std::move(inputs), {}, std::move(peer),
                                        crypto::SessionKeys(root_key(), *host_key, 0, true), downloads.string());
    if (!made) std::abort();
    d::Attempt& attempt = **made;

    // The device's side of the same session.
    crypto::SessionKeys device_keys(root_key(), *host_key, 0, false);
    auto control = crypto::channel_keys(device_keys, crypto::ChannelId::Control);
    auto input = crypto::channel_keys(device_keys, crypto::ChannelId::Input);
    auto bulk = crypto::channel_keys(device_keys, crypto::ChannelId::Bulk);
    if (!control || !input || !bulk) std::abort();

    for (int n = 0; n < 32 && !in.empty(); ++n) {
      const std::uint8_t sel = in.byte();
      const auto piece = in.piece();
      std::vector<std::uint8_t> bytes(piece.begin(), piece.end());
      const int op = sel & 3;
      vostel::agent::rtc::ChannelId channel = vostel::agent::rtc::ChannelId::Control;
      if (op == 1 || op == 3) channel = vostel::agent::rtc::ChannelId::Bulk;
      if (op == 3 && (sel & 16)) channel = vostel::agent::rtc::ChannelId::Input;
      if (sel & 4) {
        crypto::FrameSealer& sealer = channel == vostel::agent::rtc::ChannelId::Control ? control->sealer
                                      : channel == vostel::agent::rtc::ChannelId::Bulk  ? bulk->sealer
                                                                                        : input->sealer;
        auto sealed = crypto::seal_frame(sealer, (sel & 8) ? crypto::FrameKind::Binary : crypto::FrameKind::Json, bytes);
        if (!sealed) continue;
        bytes = std::move(*sealed);
      }
      auto step = rt::block_on(*runtime, attempt.take(vostel::agent::rtc::ChannelData{channel, std::move(bytes)}));
      if (!step) (void)step.error().to_string();
      const bool ended = step && *step == d::Flow::Ended;
      drain(events_rx);
      if (ended) break;
    }
    // Whatever the device sent to the tunnels is dropped with the registry.
    while (attempt.queues().tunnel_events.try_recv()) {
    }
  }
  check_folders();
  std::error_code ec;
  fs::remove_all(downloads, ec);
  return 0;
}
