/*
 * Implements in-memory data channels, peer connections and a peer factory that record what is done
 * to them and answer from a script. The factory's closure builds one peer per setup, and each peer
 * owns three channels that it also publishes through shared slots. Calls made through those
 * interfaces land in records guarded by a mutex per object, while a test reads copies of them or
 * blocks in a wait method. Records that a wait depends on are followed by a notify, which a new
 * kind of record must keep up.
 */
#include "vostel/test/fake_peer.hpp"

#include "vostel/test/deadline.hpp"

namespace vostel::test {

namespace rtc = agent::rtc;

// Self-signed P-256 certificates made once for these tests.
const std::string_view fake_device_certificate = R"(-----BEGIN CERTIFICATE-----
MIIBgjCCASmgAwIBAgIUGtsh+wAS78Sq4VbIiakLj4VXf2swCgYIKoZIzj0EAwIw
FjEUMBIGA1UEAwwLZmFrZS1kZXZpY2UwIBcNMjYxMjE4MDIyNzA4WhgPMjEyNjEx
MjQwMjI3MDhaMBYxFDASBgNVBAMMC2Zha2UtZGV2aWNlMFkwEwYHKoZIzj0CAQYI
KoZIzj0DAQcDQgAEGIeeMv/xZgMSWCLsp2xEm2vbDswWWMdIrLGnkjUhevKZz9y7
A7cn5T5G2AMz5N+El6gZaWh3VrQZeldiokqngKNTMFEwHQYDVR0OBBYEFPFAky2f
eEtImtqA5hG2EsKBIFlBMB8GA1UdIwQYMBaAFPFAky2feEtImtqA5hG2EsKBIFlB
MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDRwAwRAIgTMH6BBmxz55CJpEE
PJIKXlVwt/XKq/NuyDgQ8vJ5uwICICZnM+mWf/d6SSWaTh1/C5e2BmwcfuJcn6oA
EYlo5OAJ
-----END CERTIFICATE-----
)";
const std::string_view fake_other_certificate = R"(-----BEGIN CERTIFICATE-----
MIIBgDCCASegAwIBAgIUQ9EC3h0LvjmFGZuvhLgGQJOmAJowCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKZmFrZS1vdGhlcjAgFw0yNjEyMTgwMjI3MDhaGA8yMTI2MTEy
NDAyMjcwOFowFTETMBEGA1UEAwwKZmFrZS1vdGhlcjBZMBMGByqGSM49AgEGCCqG
SM49AwEHA0IABF5yR+H/9/HfiGjT8ExrpcX4kcZajQX//1R0UGm5SQB9Z+/I4Ihf
J6M0rtMjkh06fVygUcQx87Zl8UhfM34SF6mjUzBRMB0GA1UdDgQWBBSmrYjdmcuE
5NVC3pi5csiUhgQszDAfBgNVHSMEGDAWgBSmrYjdmcuE5NVC3pi5csiUhgQszDAP
BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIDIZOt0tSZGsnnmjYz2F
NcDgB12dAvAOY3/pkxqo7O/HAiBG+aaHpxosvjzG2jFn/+YQmh3P1YK7ohauR/93
W8AL8g==
-----END CERTIFICATE-----
)";

// Only the fingerprint varies. It is inserted unchecked right after the attribute name, so the
// caller passes the hash name and the digest together, as in "sha-256 AB:CD:...".
std::string fake_sdp(std::string_view fingerprint) {
  return "v=0\r\n"
         "o=- 1 1 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 127.0.0.1\r\n"
         "a=mid:0\r\n"
         "a=fingerprint:" +
         std::string(fingerprint) + "\r\n";
}

// --- data channel -----------------------------------------------------------------------------------

Result<std::string> FakeDataChannel::label() const { return std::string(rtc::channel_label(id_)); }

// Ends the event stream on the first read, so a reader gets no messages or state changes from this
// channel.
rt::Task<std::optional<rtc::DataChannelEvent>> FakeDataChannel::next_event() { co_return std::nullopt; }

Status FakeDataChannel::send(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // With close_after(2), two sends take the budget from 2 to 1 to 0, and the third finds 0, closes
  // the channel and fails below. The budget is charged before the size check, so an oversized
  // message uses up a send too.
  if (sends_left_) {
    if (*sends_left_ == 0) closed_ = true;
    else --*sends_left_;
  }
  if (closed_) return fail("el canal está cerrado");
  // The limit is inclusive: a message of exactly max_message_bytes is accepted. Refused messages
  // are not recorded.
  if (bytes.size() > rtc::max_message_bytes)
    return fail("mensaje de " + std::to_string(bytes.size()) + " bytes: demasiado largo");
  // Copies the bytes, because the span only borrows the caller's buffer.
  sent_.emplace_back(bytes.begin(), bytes.end());
  changed_.notify_all();
  return {};
}

// Takes no lock here because send() locks mutex_ itself. Text joins the same list as binary
// messages, with nothing marking the difference.
Status FakeDataChannel::send_text(std::string_view text) {
  return send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Reports whatever set_buffered_amount() last stored; send() does not add to it, so a test
// controls backpressure directly.
std::uint64_t FakeDataChannel::buffered_amount() const {
  std::lock_guard lock(mutex_);
  return buffered_;
}

void FakeDataChannel::set_buffered_amount_low_threshold(std::uint64_t) {}

void FakeDataChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::vector<std::vector<std::uint8_t>> FakeDataChannel::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void FakeDataChannel::set_buffered_amount(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  buffered_ = bytes;
}

// Waits for at least count messages since construction, not for new ones, and returns at once if
// they are already there. False means the scaled timeout ran out first.
bool FakeDataChannel::wait_sent(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, scaled(timeout), [&] { return sent_.size() >= count; });
}

// Zero makes the very next send fail. A later call replaces the remaining budget but does not
// reopen a closed channel.
void FakeDataChannel::close_after(std::size_t sends) {
  std::lock_guard lock(mutex_);
  sends_left_ = sends;
}

bool FakeDataChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// --- peer connection --------------------------------------------------------------------------------

FakePeer::FakePeer(FakePeerScript script)
    : script_(std::move(script)), channels_(std::make_shared<rtc::ChannelSlots>()) {
  // The enum values double as array indexes. Both arrays share the same object, so a test inspects
  // exactly the channel that the peer's user writes to.
  for (auto id : {rtc::ChannelId::Control, rtc::ChannelId::Input, rtc::ChannelId::Bulk}) {
    const auto i = static_cast<std::size_t>(id);
    fakes_[i] = std::make_shared<FakeDataChannel>(id);
    channels_->slots[i] = fakes_[i];
  }
  channels_->ready_reported = true;
}

FakeDataChannel& FakePeer::channel(rtc::ChannelId id) const { return *fakes_[static_cast<std::size_t>(id)]; }

// The change runs under mutex_, so it must not call calls() or record() on this peer. It finishes
// before record() returns, which lets callers capture locals by reference.
void FakePeer::record(const std::function<void(Calls&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(calls_);
  }
  changed_.notify_all();
}

rt::Task<Status> FakePeer::set_remote_offer(std::string sdp) {
  record([&](Calls& c) { c.remote_offer = std::move(sdp); });
  co_return Status{};
}

rt::Task<Result<std::string>> FakePeer::create_answer() {
  bool offered = false;
  // The check and the count share one lock, so a refused request is never counted as an answer.
  record([&](Calls& c) {
    offered = c.remote_offer.has_value();
    if (offered) ++c.answers_created;
  });
  if (!offered) co_return fail("no hay oferta remota");
  co_return script_.answer;
}

rt::Task<Status> FakePeer::set_local_answer(std::string sdp) {
  record([&](Calls& c) { c.local_answer = std::move(sdp); });
  co_return Status{};
}

rt::Task<Status> FakePeer::add_remote_candidate(std::string candidate, std::optional<std::string> sdp_mid,
                                                std::optional<std::uint32_t> sdp_mline_index) {
  record([&](Calls& c) { c.candidates.push_back({std::move(candidate), std::move(sdp_mid), sdp_mline_index}); });
  co_return Status{};
}

// Stays empty until set_local_answer() is called; create_answer() alone does not fill it.
std::optional<std::string> FakePeer::local_description() const { return calls().local_answer; }

std::optional<std::string> FakePeer::remote_description() const { return calls().remote_offer; }

std::optional<std::string> FakePeer::remote_certificate() const { return script_.remote_certificate; }

rt::Task<rtc::StatsReport> FakePeer::stats() {
  record([](Calls& c) { ++c.stats_reads; });
  co_return script_.stats;
}

rt::Task<Status> FakePeer::close() {
  record([](Calls& c) { ++c.closes; });
  // Runs after record() has released the peer's mutex, so the peer and channel locks are never
  // held together here.
  for (auto& channel : fakes_) channel->close();
  co_return Status{};
}

FakePeer::Calls FakePeer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// The predicate runs with mutex_ held, so it must use the Calls it is given and not call back into
// this peer.
bool FakePeer::wait_calls(const std::function<bool(const Calls&)>& done, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, scaled(timeout), [&] { return done(calls_); });
}

// --- factory ----------------------------------------------------------------------------------------

struct FakePeerFactory::State {
  // Written only in the constructor, before any closure exists, so the closure reads it without
  // the mutex.
  FakePeerScript script;
  mutable std::mutex mutex;
  mutable std::condition_variable made;
  // Grows in step with setups under one lock, so index n means the same peer in both.
  std::vector<std::shared_ptr<FakePeer>> peers;
  std::vector<viewer_core::PeerSetup> setups;
};

FakePeerFactory::FakePeerFactory(FakePeerScript script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
}

viewer_core::PeerFactory FakePeerFactory::factory() const {
  // Captures the shared state rather than this, so the closure stays usable after the
  // FakePeerFactory is gone.
  return [state = state_](viewer_core::PeerSetup setup) -> Result<viewer_core::ViewerPeer> {
    auto peer = std::make_shared<FakePeer>(state->script);
    peer->channels()->bulk_drained = setup.bulk_drained;
    // Must be built before peer and setup are moved into the lists below.
    viewer_core::ViewerPeer made{setup.session_id, peer, peer->channels()};
    {
      std::lock_guard lock(state->mutex);
      state->peers.push_back(std::move(peer));
      state->setups.push_back(std::move(setup));
    }
    state->made.notify_all();
    return made;
  };
}

std::size_t FakePeerFactory::made() const {
  std::lock_guard lock(state_->mutex);
  return state_->peers.size();
}

bool FakePeerFactory::wait_made(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->made.wait_for(lock, scaled(timeout), [&] { return state_->peers.size() >= count; });
}

// An index not made yet gives null here, whereas setup() throws std::out_of_range.
std::shared_ptr<FakePeer> FakePeerFactory::peer(std::size_t n) const {
  std::lock_guard lock(state_->mutex);
  return n < state_->peers.size() ? state_->peers[n] : nullptr;
}

viewer_core::PeerSetup FakePeerFactory::setup(std::size_t n) const {
  std::lock_guard lock(state_->mutex);
  return state_->setups.at(n);
}

bool FakePeerFactory::send(std::size_t n, rtc::SessionEvent event) const {
  // The sender is copied out so that try_send runs without the factory's lock.
  rt::Sender<rtc::SessionEvent> events;
  {
    std::lock_guard lock(state_->mutex);
    if (n >= state_->setups.size()) return false;
    events = state_->setups[n].events;
  }
  return events.try_send(std::move(event)) == rt::TrySend::Ok;
}

}  // namespace vostel::test
