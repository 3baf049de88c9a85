#pragma once
// An attempt already past the user's acceptance, over a FakePeer, with the device's end of the same
// session keys: a test seals what the device sends, hands it to the attempt as its loop would, and
// opens what the viewer sent on each channel.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "attempt.hpp"
#include "vostel/crypto/frames.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/test/fake_peer.hpp"

namespace vostel::viewer_core::attempt_test {

namespace d = detail;
namespace rtc = agent::rtc;
using nlohmann::json;
using rtc::ChannelId;

// {"t": type, "d": payload}, as both ends write their messages.
json message(const std::string& type, json payload = json::object());

// What a handler told the loop: "continue", "ended" or "error: <text>".
std::string outcome(const d::Step& step);

// A device message that the attempt only shows (or ignores): the events it gives.
struct Shown {
  const char* what;
  json message;
  std::vector<json> events;
};

class EstablishedAttempt : public ::testing::Test {
public:
  EstablishedAttempt();
  ~EstablishedAttempt() override;

  // A fresh attempt, peer and device end; each case of a table starts with one.
  void start(SessionParams params = {});

  d::Attempt& attempt() { return *attempt_; }
  d::Step take(rtc::SessionEvent event);
  d::Step command(SessionCommand command);
  // The next file of a FileSend once hashed: its offer goes out.
  d::Step hashed();
  // One JSON frame sealed by the device on `channel`, not yet delivered.
  std::vector<std::uint8_t> seal(ChannelId channel, const json& message);
  // A JSON frame holding exactly `text`, as a device that writes its own JSON would send it.
  std::vector<std::uint8_t> seal_text(ChannelId channel, const std::string& text);
  // Sealed and delivered; with `raw`, as a binary frame of the message and the bytes.
  d::Step device_sends(ChannelId channel, const json& message, std::optional<std::vector<std::uint8_t>> raw = {});
  d::Step deliver(ChannelId channel, std::vector<std::uint8_t> bytes);

  // Every message the viewer sent on `channel`, opened in order with the device's keys (a binary
  // frame as its header), as its "t" and "d": the id, time and version every message carries are
  // checked here and left out.
  std::vector<json> viewer_sent(ChannelId channel);
  // The progress events since the last call, as JSON objects.
  std::vector<json> events();
  // The same, each as the text the page is sent.
  std::vector<std::string> event_texts();

  // Each case on a fresh attempt: it gives its events, nothing is answered on any channel and the
  // attempt stays in its phase.
  void expect_only_shown(ChannelId channel, const std::vector<Shown>& cases);

  const SessionParams& params() const { return params_; }
  // The device's half of the session keys, for what it computes from them (the auth binding).
  const crypto::SessionKeys& device_keys() const { return *device_keys_; }

  rt::Runtime runtime{2};
  std::shared_ptr<SessionHandle> handle;
  std::shared_ptr<test::FakePeer> peer;
  std::filesystem::path downloads;

private:
  SessionParams params_;
  std::optional<ProgressReceiver> events_;
  std::optional<crypto::SessionKeys> device_keys_;
  std::vector<crypto::ChannelCipher> device_ciphers_;
  std::array<std::vector<json>, 3> opened_;
  std::unique_ptr<d::Attempt> attempt_;
  std::filesystem::path root_;
};

}  // namespace vostel::viewer_core::attempt_test
