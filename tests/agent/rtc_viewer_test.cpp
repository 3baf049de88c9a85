// The viewer handler's rules (labels, readiness, endings, candidates) over fake channels,
// and the fingerprint reader.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "vostel/agent/rtc/viewer.hpp"

namespace rtc = vostel::agent::rtc;
namespace rt = vostel::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = rtc::DataChannelEvent::Kind;

namespace {

// Exercises ViewerPeerHandler without a network: a fake channel feeds it data channel events
// through one queue, and the session events it reports come out of another that the fixture reads.
// Tests announce channels, emit on them, then drain the output and check its contents and order.
// The slots are shared between fixture and handler, so a test can see which channel took which
// place and can send through it. The last two tests need no handler; they check the SDP
// fingerprint reader and the address list taken from the environment.
class FakeChannel final : public rtc::DataChannel {
public:
  explicit FakeChannel(std::optional<std::string> label) : label_(std::move(label)) {
    auto [tx, rx] = rt::make_queue<rtc::DataChannelEvent>(64);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  // The result of try_send is dropped, so an event the queue does not take is lost without failing
  // the test here.
  void emit(Kind kind, std::string_view data = {}, bool binary = true) {
    (void)tx_->try_send(rtc::DataChannelEvent{kind, binary, std::vector<std::uint8_t>(data.begin(), data.end())});
  }
  void end() { tx_.reset(); }

  // No label stands for a lookup that fails, which is a different case from a channel whose label
  // is the empty string.
  vostel::Result<std::string> label() const override {
    if (!label_) return vostel::fail("sin etiqueta");
    return *label_;
  }
  rt::Task<std::optional<rtc::DataChannelEvent>> next_event() override { return rx_->recv(); }
  vostel::Status send(std::span<const std::uint8_t> bytes) override {
    // Recorded before the refusal is looked at, so a refused send shows up in `sent` as well.
    sent.emplace_back(bytes.begin(), bytes.end());
    if (refuse) return vostel::fail("cola llena");
    return {};
  }
  vostel::Status send_text(std::string_view) override { return {}; }
  std::uint64_t buffered_amount() const override { return 0; }
  void set_buffered_amount_low_threshold(std::uint64_t) override {}
  void close() override {}

  std::vector<std::vector<std::uint8_t>> sent;
  bool refuse = false;

private:
  std::optional<std::string> label_;
  std::optional<rt::Sender<rtc::DataChannelEvent>> tx_;
  std::optional<rt::Receiver<rtc::DataChannelEvent>> rx_;
};

class RtcViewer : public ::testing::Test {
protected:
  RtcViewer() {
    auto [tx, rx] = rt::make_queue<rtc::SessionEvent>(64);
    rx_.emplace(std::move(rx));
    // No track callback is passed, since these tests never deliver a remote track.
    handler_ = std::make_shared<rtc::ViewerPeerHandler>(runtime_.executor(), "sess-7", std::move(tx), slots_);
  }

  // Returns once the handler has finished with the announcement, so the slots can be checked at
  // once. Events emitted on the channel are read later on the runtime, which is why tests go
  // through drain() to see their effect.
  std::shared_ptr<FakeChannel> announce(std::optional<std::string> label) {
    auto ch = std::make_shared<FakeChannel>(std::move(label));
    rt::block_on(runtime_, handler_->on_data_channel(ch));
    return ch;
  }

  // Events that arrived within a short quiet period.
  std::vector<rtc::SessionEvent> drain() {
    // The receiver goes in as a parameter because the coroutine's frame keeps its parameters,
    // while captures would live in the lambda object.
    return rt::block_on(runtime_, [](rt::Receiver<rtc::SessionEvent>* rx) -> rt::Task<std::vector<rtc::SessionEvent>> {
      std::vector<rtc::SessionEvent> out;
      // Counts empty polls in a row: 20 of them, 5 ms apart, make about 100 ms of quiet. An event
      // sets the count back to 0, so a slow series is still collected whole, and a drain that
      // finds nothing takes those 100 ms.
      for (int idle = 0; idle < 20;) {
        auto ev = rx->try_recv();
        if (ev) {
          out.push_back(std::move(*ev));
          idle = 0;
        } else {
          ++idle;
          asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      }
      co_return out;
    }(&*rx_));
  }

  template <class T>
  static std::size_t count(const std::vector<rtc::SessionEvent>& evs) {
    std::size_t n = 0;
    for (auto& e : evs) n += std::holds_alternative<T>(e);
    return n;
  }

  // Declared first so that it is destroyed last, after the handler that was given its executor.
  rt::Runtime runtime_{2};
  std::shared_ptr<rtc::ChannelSlots> slots_ = std::make_shared<rtc::ChannelSlots>();
  std::optional<rt::Receiver<rtc::SessionEvent>> rx_;
  std::shared_ptr<rtc::ViewerPeerHandler> handler_;
};

TEST_F(RtcViewer, OnlyExactLabelsAreAccepted) {
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {"vostel/control", 0}, {"vostel/input", 1},   {"vostel/bulk", 2},    {"vostel/Control", -1},
      {"vostel/control ", -1}, {" vostel/bulk", -1}, {"", -1},              {std::nullopt, -1},
  };
  for (const auto& [label, slot] : cases) {
    slots_->slots = {};
    auto ch = announce(label);
    // A slot of -1 equals no index, so a rejected label must be missing from all three places. For
    // "vostel/input" with slot 1 the three comparisons must give false, true, false.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(slots_->slots[i].get() == ch.get(), i == slot) << (label ? *label : "(none)") << " slot " << i;
  }
}

TEST_F(RtcViewer, ChannelsOpenOnceWhateverTheOrder) {
  auto bulk = announce("vostel/bulk");
  bulk->emit(Kind::Opened);
  auto input = announce("vostel/input");
  input->emit(Kind::Opened);
  // Two of the three channels are open. The drain waits out its quiet period, so a report made too
  // early would be caught here and not be counted with the next one.
  EXPECT_EQ(count<rtc::ChannelsOpen>(drain()), 0u);
  auto control = announce("vostel/control");
  control->emit(Kind::Opened);
  EXPECT_EQ(count<rtc::ChannelsOpen>(drain()), 1u);

  // A fourth channel with a used label replaces its slot but reports nothing new.
  auto input2 = announce("vostel/input");
  input2->emit(Kind::Opened);
  EXPECT_EQ(slots_->slots[1], input2);
  EXPECT_EQ(count<rtc::ChannelsOpen>(drain()), 0u);

  // The replaced channel is still read, under the same id.
  input->emit(Kind::Message, "viejo");
  auto evs = drain();
  ASSERT_EQ(evs.size(), 1u);
  auto& data = std::get<rtc::ChannelData>(evs[0]);
  EXPECT_EQ(data.channel, rtc::ChannelId::Input);
}

// Six events go in and three come out: the two messages and one ending for Closed.
// BufferedAmountLow and Error report nothing, and the message emitted after Closed is not
// delivered.
TEST_F(RtcViewer, MessagesInOrderTextAndBinaryAlikeAndCloseEnds) {
  auto input = announce("vostel/input");
  input->emit(Kind::Message, "abc", true);
  input->emit(Kind::Message, "abc", false);
  input->emit(Kind::BufferedAmountLow);
  input->emit(Kind::Error);
  input->emit(Kind::Closed);
  input->emit(Kind::Message, "after close");
  auto evs = drain();
  ASSERT_EQ(evs.size(), 3u);
  auto& a = std::get<rtc::ChannelData>(evs[0]);
  auto& b = std::get<rtc::ChannelData>(evs[1]);
  EXPECT_EQ(a.channel, rtc::ChannelId::Input);
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(b.channel, a.channel);
  EXPECT_EQ(std::get<rtc::Ended>(evs[2]).reason, "vostel/input cerrado");
  EXPECT_EQ(slots_->slots[1], input);  // the slot stays filled
}

TEST_F(RtcViewer, IceStatesAboveCompletedEndTheAttemptEachTime) {
  using S = rtc::IceConnectionState;
  // Each call is finished before the next starts, so the endings must come out in the order of
  // this list. The first four states report nothing.
  for (S s : {S::New, S::Checking, S::Connected, S::Completed, S::Disconnected, S::Failed, S::Closed})
    rt::block_on(runtime_, handler_->on_ice_state(s));
  auto evs = drain();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(std::get<rtc::Ended>(evs[0]).reason, "ICE: Disconnected");
  EXPECT_EQ(std::get<rtc::Ended>(evs[1]).reason, "ICE: Failed");
  EXPECT_EQ(std::get<rtc::Ended>(evs[2]).reason, "ICE: Closed");
}

TEST_F(RtcViewer, LocalCandidatesCarryTheSessionIdAndBadOnesAreDropped) {
  rt::block_on(runtime_, handler_->on_ice_candidate({"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "video0", 0}));
  // An empty candidate produces no event, which is why three calls leave two.
  rt::block_on(runtime_, handler_->on_ice_candidate({"", "video0", 0}));
  // The "a=" that SDP lines carry is removed; the expected text below starts at "candidate:".
  rt::block_on(runtime_, handler_->on_ice_candidate({"a=candidate:2 1 UDP 1 127.0.0.1 40001 typ host", "", 1}));
  auto evs = drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(std::get<rtc::LocalCandidate>(evs[0]).candidate,
            (rtc::IceCandidate{"sess-7", "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "video0", 0u}));
  EXPECT_EQ(std::get<rtc::LocalCandidate>(evs[1]).candidate.candidate, "candidate:2 1 UDP 1 127.0.0.1 40001 typ host");
  EXPECT_EQ(std::get<rtc::LocalCandidate>(evs[1]).candidate.sdp_mline_index, 1u);
}

TEST_F(RtcViewer, SendOnChannelNeedsTheSlotAndReportsTheStacksError) {
  std::vector<std::uint8_t> bytes{1, 2, 3};
  // With the slot still empty the error comes from send_on_channel itself, before any channel is
  // involved.
  auto empty = rtc::send_on_channel(*slots_, rtc::ChannelId::Input, bytes);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "el canal vostel/input todavía no está abierto");

  auto bulk = announce("vostel/bulk");  // announced, not yet open: the stack decides
  ASSERT_TRUE(rtc::send_on_channel(*slots_, rtc::ChannelId::Bulk, bytes));
  EXPECT_EQ(bulk->sent, (std::vector<std::vector<std::uint8_t>>{bytes}));
  bulk->refuse = true;
  auto refused = rtc::send_on_channel(*slots_, rtc::ChannelId::Bulk, bytes);
  ASSERT_FALSE(refused);
  // The channel's label is put in front of the error that the fake channel returned.
  EXPECT_EQ(refused.error().to_string(), "mandando por vostel/bulk: cola llena");
}

TEST_F(RtcViewer, ClosedQueueStopsReadersWithoutHanging) {
  auto control = announce("vostel/control");
  // Destroying the receiver leaves the handler with nobody to report to. There is no value to
  // compare afterwards: a reader stuck on the queue would show as a test that never finishes.
  rx_.reset();
  control->emit(Kind::Message, "x");
  control->emit(Kind::Message, "y");
  rt::block_on(runtime_, handler_->on_ice_state(rtc::IceConnectionState::Failed));  // dropped, no hang
  SUCCEED();
}

TEST(RtcFingerprint, PicksTheFirstFingerprintLine) {
  struct Case {
    std::string sdp;
    std::string result;  // "!" prefix: the error text
  };
  // Two spellings need care when editing. In the third row `\tab` is a tab followed by "ab". In
  // the last row the literals are split because a hex escape takes in every hex digit that
  // follows, so "\x80" joined to "ff" would become a single escape.
  const std::vector<Case> cases = {
      {"v=0\r\n  a=fingerprint:SHA-256   ab:cd:0f  \r\nm=x\r\n", "sha-256 AB:CD:0F"},
      {"v=0\na=fingerprint:sha-256 AB:CD\n", "sha-256 AB:CD"},
      {"v=0\na=fingerprint:sha-256\tab\n", "sha-256 AB"},
      {"v=0\r\na=fingerprint:SHA-256\r\n", "!atributo a=fingerprint malformado: SHA-256"},
      {"v=0\r\nA=fingerprint:sha-256 AB\r\n", "!el SDP no tiene a=fingerprint"},
      {"v=0\r\ns=-\r\n", "!el SDP no tiene a=fingerprint"},
      {"", "!el SDP no tiene a=fingerprint"},
      // Only the first line counts, malformed or not, at session or media level.
      {"a=fingerprint:bad\r\na=fingerprint:sha-256 AB\r\n", "!atributo a=fingerprint malformado: bad"},
      {"m=video\r\na=fingerprint:sha-1 aa\r\na=fingerprint:sha-256 BB\r\n", "sha-1 AA"},
      // A last line without a newline counts; non-ASCII letters keep their case.
      {"v=0\na=fingerprint:SHA-256 \xc3\xa9z", "sha-256 \xc3\xa9Z"},
      // Unicode blanks (U+00A0, U+3000) trim and split like ASCII ones.
      {"\xc2\xa0" "a=fingerprint:Sha-256\xe3\x80\x80" "ff\xc2\xa0\n", "sha-256 FF"},
  };
  for (const auto& c : cases) {
    auto r = rtc::sdp_dtls_fingerprint(c.sdp);
    // The prefix picks the branch and is cut off with substr(1) before the error text is compared.
    if (c.result.starts_with("!")) {
      ASSERT_FALSE(r) << c.sdp;
      EXPECT_EQ(r.error().to_string(), c.result.substr(1));
    } else {
      ASSERT_TRUE(r) << c.sdp << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.result);
    }
  }
}

TEST(RtcEnv, IceAddressesFromEnvironment) {
  // The commas give four fields, two of them blank. The blank ones are dropped and the spaces
  // around the first address are trimmed.
  setenv("VOSTEL_ICE_ADDRESSES", " 127.0.0.1, ,::1,", 1);
  EXPECT_EQ(rtc::ice_addresses_from_env(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  unsetenv("VOSTEL_ICE_ADDRESSES");
  EXPECT_TRUE(rtc::ice_addresses_from_env().empty());
  // Leaves loopback set for whatever runs later in the same process.
  setenv("VOSTEL_ICE_ADDRESSES", "127.0.0.1", 1);
}

}  // namespace
