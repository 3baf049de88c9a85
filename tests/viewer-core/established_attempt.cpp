/*
 * Plays the device's end of a session against one viewer attempt. start() builds the attempt over
 * a FakePeer and derives the device's ciphers from the same root key and host key, with the last
 * SessionKeys argument reversed. Messages sealed with those ciphers go through deliver() and
 * take(), which run the attempt's handler to completion on the test's runtime, and viewer_sent()
 * opens what the peer recorded in return. A test has to call start() before the other calls,
 * because the attempt, the event queue and the ciphers do not exist until then.
 */
#include "established_attempt.hpp"

#include "attempt_sending.hpp"

#include <unistd.h>

#include "vostel/runtime/json.hpp"
#include "vostel/viewer_core/session_task.hpp"

namespace vostel::viewer_core::attempt_test {

namespace {

crypto::Key32 root_key() {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(0x42);
  return crypto::Key32(std::span<const std::uint8_t, 32>(bytes));
}

crypto::PublicKey host_key() {
  std::array<std::uint8_t, 32> seed;
  seed.fill(1);
  return crypto::Identity::from_seed(seed).value().public_key_value();
}

crypto::Identity viewer_identity() {
  std::array<std::uint8_t, 32> seed{};
  return std::move(crypto::Identity::from_seed(seed).value());
}

// The span borrows the string's memory. Passing a temporary works in seal() because it lives until
// the end of the full expression, which includes the seal_frame call.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Its type and payload, once the fields every message carries are there.
json type_and_payload(const json& message) {
  // A missing "v" reads as 0 and fails here just as a wrong version does.
  EXPECT_EQ(message.value("v", 0), 1) << message.dump();
  EXPECT_TRUE(message.contains("id") && message["id"].is_string()) << message.dump();
  EXPECT_TRUE(message.contains("ts") && message["ts"].is_number_unsigned()) << message.dump();
  json out = json::object();
  for (const char* key : {"t", "d"})
    if (message.contains(key)) out[key] = message[key];
  return out;
}

// A binary frame starts with a two-byte big-endian length, then that many bytes of JSON, then raw
// bytes that are dropped here. For example, 0x01 0x2C gives 1 * 256 + 44 = 300 bytes of header.
json parse_payload(const crypto::OpenedFrame& frame) {
  std::string_view text(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
  if (frame.kind == crypto::FrameKind::Binary) {
    if (text.size() < 2) return "binario corto";
    const std::size_t len = (std::size_t(frame.payload[0]) << 8) | frame.payload[1];
    text = text.substr(2, len);
  }
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so skips the
  // field checks.
  const json message = json::parse(text, nullptr, false);
  return message.is_object() ? type_and_payload(message) : message;
}

}  // namespace

json message(const std::string& type, json payload) { return {{"d", std::move(payload)}, {"t", type}}; }

std::string outcome(const d::Step& step) {
  if (!step) return "error: " + step.error().to_string();
  return *step == d::Flow::Ended ? "ended" : "continue";
}

EstablishedAttempt::EstablishedAttempt() {
  // mkdtemp overwrites the XXXXXX in place, so the string must be writable and afterwards holds
  // the real directory name.
  std::string dir = (std::filesystem::temp_directory_path() / "vostel-attempt-XXXXXX").string();
  if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp");
  root_ = dir;
  downloads = root_ / "descargas";
}

EstablishedAttempt::~EstablishedAttempt() {
  // The attempt is destroyed before its download directory is removed, and the error_code overload
  // keeps a failed removal from throwing out of the destructor.
  attempt_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void EstablishedAttempt::start(SessionParams params) {
  attempt_.reset();
  // Kept as a copy, because the argument itself is moved into the attempt's inputs below.
  params_ = params;
  handle = std::make_shared<SessionHandle>();
  peer = std::make_shared<test::FakePeer>();
  auto [events_tx, events_rx] = event_channel_new();
  events_.emplace(std::move(events_rx));
  d::AttemptInputs inputs{std::move(params), std::nullopt, nullptr, handle, std::move(events_tx), nullptr,
                          viewer_identity()};
  ViewerPeer viewer_peer{"s_prueba", peer, peer->channels()};
  auto made = d::Attempt::established(std::move(inputs), {}, std::move(viewer_peer),
                                      crypto::SessionKeys(root_key(), host_key(), 0, true), downloads.string());
  ASSERT_TRUE(made) << made.error().to_string();
  attempt_ = std::move(*made);

  device_keys_.emplace(root_key(), host_key(), 0, false);
  device_ciphers_.clear();
  // Pushed in this order because seal() and viewer_sent() index the vector by the numeric value of
  // ChannelId.
  for (auto id : {ChannelId::Control, ChannelId::Input, ChannelId::Bulk})
    device_ciphers_.push_back(std::move(crypto::channel_keys(*device_keys_, id).value()));
  // viewer_sent() resumes at the count already opened, so three messages left from the previous
  // case would make it skip the new peer's first three frames.
  for (auto& opened : opened_) opened.clear();
}

d::Step EstablishedAttempt::take(rtc::SessionEvent event) { return rt::block_on(runtime, attempt_->take(std::move(event))); }

d::Step EstablishedAttempt::command(SessionCommand command) {
  return rt::block_on(runtime, attempt_->take(std::move(command)));
}

d::Step EstablishedAttempt::hashed() {
  // Blocks until a file arrives; an empty result means that the queue has ended, and is turned
  // into an error step.
  std::optional<d::HashedFile> file = rt::block_on(runtime, attempt_->queues().hashed.recv());
  if (!file) return fail(Error("no llegó ningún archivo calculado"));
  return rt::block_on(runtime, attempt_->take(std::move(*file)));
}

std::vector<std::uint8_t> EstablishedAttempt::seal(ChannelId channel, const json& message) {
  auto& sealer = device_ciphers_[static_cast<std::size_t>(channel)].sealer;
  return crypto::seal_frame(sealer, crypto::FrameKind::Json, as_bytes(vostel::json::write(message))).value();
}

std::vector<std::uint8_t> EstablishedAttempt::seal_text(ChannelId channel, const std::string& text) {
  auto& sealer = device_ciphers_[static_cast<std::size_t>(channel)].sealer;
  return crypto::seal_frame(sealer, crypto::FrameKind::Json, as_bytes(text)).value();
}

d::Step EstablishedAttempt::device_sends(ChannelId channel, const json& message,
                                        std::optional<std::vector<std::uint8_t>> raw) {
  if (!raw) return deliver(channel, seal(channel, message));
  auto& sealer = device_ciphers_[static_cast<std::size_t>(channel)].sealer;
  return deliver(channel, d::seal_bulk(sealer, {message, std::move(raw)}).value());
}

d::Step EstablishedAttempt::deliver(ChannelId channel, std::vector<std::uint8_t> bytes) {
  return take(rtc::ChannelData{channel, std::move(bytes)});
}

std::vector<json> EstablishedAttempt::viewer_sent(ChannelId channel) {
  const auto i = static_cast<std::size_t>(channel);
  auto& opened = opened_[i];
  const auto frames = peer->channel(channel).sent();
  // Each frame goes through the opener once and its result is kept, so a later call returns the
  // earlier messages as well as the new ones.
  for (std::size_t n = opened.size(); n < frames.size(); ++n) {
    auto frame = crypto::open_frame(device_ciphers_[i].opener, frames[n]);
    // A frame that fails to open still takes a place in the list, which keeps its length in step
    // with the frames already handled.
    opened.push_back(frame ? parse_payload(*frame) : json("no abre: " + frame.error().to_string()));
  }
  return opened;
}

std::vector<json> EstablishedAttempt::events() {
  std::vector<json> out;
  while (auto event = events_->try_recv()) out.push_back(json::parse(progress_event_json(*event)));
  return out;
}

// Drains the same queue as events(), so an event taken by one is not seen by the other.
std::vector<std::string> EstablishedAttempt::event_texts() {
  std::vector<std::string> out;
  while (auto event = events_->try_recv()) out.push_back(progress_event_json(*event));
  return out;
}

void EstablishedAttempt::expect_only_shown(ChannelId channel, const std::vector<Shown>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh start per case keeps events, phase and cipher state from leaking into the next one.
    start();
    EXPECT_EQ(outcome(device_sends(channel, c.message)), "continue");
    EXPECT_EQ(events(), c.events);
    EXPECT_EQ(attempt().phase(), d::Phase::Authentication);
    for (auto on : {ChannelId::Control, ChannelId::Input, ChannelId::Bulk})
      EXPECT_TRUE(viewer_sent(on).empty()) << rtc::channel_label(on);
  }
}

}  // namespace vostel::viewer_core::attempt_test
