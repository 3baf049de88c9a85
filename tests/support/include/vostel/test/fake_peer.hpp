#pragma once
// A peer connection without a WebRTC stack, for tests of the session driver. FakePeer answers with
// a scripted SDP, reports a scripted statistics report and records every call made on it; its three
// data channels sit in their slots from the start and record what is sent on each. FakePeerFactory
// makes one per attempt and keeps what the attempt gave it, so a test can speak as the connection:
//
//   test::FakePeerFactory peers;
//   options.attempt_options.peer = peers.factory();
//   ... the device accepts ...
//   ASSERT_TRUE(peers.wait_made(1));
//   peers.send(0, agent::rtc::ChannelsOpen{});
//   auto hs_init = peers.peer(0)->channel(agent::rtc::ChannelId::Control).sent();
//
// Everything here may be used from the test's thread and the runtime's at once.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/agent/rtc/peer.hpp"
#include "vostel/agent/rtc/viewer.hpp"
#include "vostel/viewer_core/attempt_options.hpp"

namespace vostel::test {

// A minimal session description with one data m-section and the given DTLS fingerprint (as
// "sha-256 AA:BB:..."), enough for the SDP check and the fingerprint reader.
std::string fake_sdp(std::string_view fingerprint);
// The certificate the fake presents as the device's (PEM), and another one, which no offer names.
extern const std::string_view fake_device_certificate;
extern const std::string_view fake_other_certificate;
// The fingerprints of the default offer (the device's: its certificate's) and answer (the fake's).
inline constexpr std::string_view fake_device_fingerprint =
    "sha-256 96:6A:90:F8:1B:94:64:A5:25:64:CD:C5:DE:0C:33:6A:98:50:74:9E:B3:86:4B:6E:2F:43:83:FF:FF:34:FD:9A";
inline constexpr std::string_view fake_viewer_fingerprint =
    "sha-256 22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22:22";

class FakeDataChannel final : public agent::rtc::DataChannel {
public:
  explicit FakeDataChannel(agent::rtc::ChannelId id) : id_(id) {}

  Result<std::string> label() const override;
  // The session driver reads its channels through the peer's events, never from here: the stream
  // is empty.
  rt::Task<std::optional<agent::rtc::DataChannelEvent>> next_event() override;
  // Refused, as by the stack, when longer than max_message_bytes or after close().
  Status send(std::span<const std::uint8_t> bytes) override;
  Status send_text(std::string_view text) override;
  std::uint64_t buffered_amount() const override;
  void set_buffered_amount_low_threshold(std::uint64_t bytes) override;
  void close() override;

  // Every message sent, in order.
  std::vector<std::vector<std::uint8_t>> sent() const;
  bool wait_sent(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // What buffered_amount() reports from now on.
  void set_buffered_amount(std::uint64_t bytes);
  // The channel closes once `sends` more messages have gone out: as when the device closes it in
  // the middle of a command.
  void close_after(std::size_t sends);
  bool closed() const;

private:
  agent::rtc::ChannelId id_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::uint64_t buffered_ = 0;
  std::optional<std::size_t> sends_left_;
  bool closed_ = false;
};

struct FakePeerScript {
  std::string answer = fake_sdp(fake_viewer_fingerprint);
  // What the connection's DTLS presented as the device's certificate; none: it cannot be read.
  std::optional<std::string> remote_certificate = std::string(fake_device_certificate);
  agent::rtc::StatsReport stats;
};

class FakePeer final : public agent::rtc::PeerConnection {
public:
  explicit FakePeer(FakePeerScript script = {});

  // The three channels, open in their slots as once the device has announced them.
  const std::shared_ptr<agent::rtc::ChannelSlots>& channels() const { return channels_; }
  FakeDataChannel& channel(agent::rtc::ChannelId id) const;

  rt::Task<Status> set_remote_offer(std::string sdp) override;
  // Fails before a remote offer, as the stack does.
  rt::Task<Result<std::string>> create_answer() override;
  rt::Task<Status> set_local_answer(std::string sdp) override;
  rt::Task<Status> add_remote_candidate(std::string candidate, std::optional<std::string> sdp_mid,
                                        std::optional<std::uint32_t> sdp_mline_index) override;
  // The descriptions set so far: the offer and the answer.
  std::optional<std::string> local_description() const override;
  std::optional<std::string> remote_description() const override;
  std::optional<std::string> remote_certificate() const override;
  rt::Task<agent::rtc::StatsReport> stats() override;
  rt::Task<Status> close() override;

  struct Candidate {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint32_t> sdp_mline_index;
  };
  struct Calls {
    std::optional<std::string> remote_offer;
    std::size_t answers_created = 0;
    std::optional<std::string> local_answer;
    std::vector<Candidate> candidates;
    std::size_t stats_reads = 0;
    std::size_t closes = 0;
  };
  Calls calls() const;
  // Until the calls so far satisfy `done`.
  bool wait_calls(const std::function<bool(const Calls&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
  void record(const std::function<void(Calls&)>& change);

  FakePeerScript script_;
  std::shared_ptr<agent::rtc::ChannelSlots> channels_;
  std::array<std::shared_ptr<FakeDataChannel>, 3> fakes_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Calls calls_;
};

class FakePeerFactory {
public:
  explicit FakePeerFactory(FakePeerScript script = {});

  // What the attempt's options take; copies hand out peers recorded here.
  viewer_core::PeerFactory factory() const;

  std::size_t made() const;
  bool wait_made(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The `n`th (from 0) peer made and what its attempt gave for it.
  std::shared_ptr<FakePeer> peer(std::size_t n) const;
  viewer_core::PeerSetup setup(std::size_t n) const;
  // An event of the `n`th peer's connection on its attempt's queue; false when the attempt is gone
  // or its queue is full.
  bool send(std::size_t n, agent::rtc::SessionEvent event) const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace vostel::test
