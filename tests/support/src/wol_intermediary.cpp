/*
 * Registers with the signaling server through a SignalingPeer, records the envelopes it receives
 * and answers each wol_request with the replies its script returns, addressed to the sender.
 * on_envelope() runs on the peer's thread and appends to received_ under m_, then wakes
 * wait_for(), which blocks a test thread. Nothing is taken out of received_, so a wait also
 * matches messages that came earlier.
 */
#include "vostel/test/wol_intermediary.hpp"

#include "vostel/signaling/ids.hpp"

namespace vostel::test {

using nlohmann::json;

Result<std::unique_ptr<WolIntermediary>> WolIntermediary::start(const std::string& url, Script script) {
  std::unique_ptr<WolIntermediary> self(new WolIntermediary());
  self->script_ = std::move(script);
  auto* raw = self.get();
  auto peer = SignalingPeer::connect(
      url, crypto::Identity::generate(), std::nullopt, [raw](json e) { raw->on_envelope(std::move(e)); }, [] {},
      std::chrono::seconds(10));
  if (!peer) return std::unexpected(peer.error());
  self->peer_ = std::move(*peer);
  return self;
}

WolIntermediary::~WolIntermediary() {
  if (peer_) peer_->close();
  peer_.reset();
}

const std::string& WolIntermediary::id() const { return peer_->device_id(); }

void WolIntermediary::on_envelope(json envelope) {
  const std::string type = envelope.value("t", "");
  const std::string from = envelope.value("from", "");
  const json d = envelope.contains("d") ? envelope["d"] : json();
  {
    std::lock_guard lock(m_);
    received_.push_back(envelope);
  }
  cv_.notify_all();
  if (type != "wol_request" || !script_) return;
  for (auto& reply : script_(d)) {
    json out = {{"v", 1}, {"t", reply.type}, {"id", signaling::message_id()}, {"ts", signaling::now_unix_ms()},
                {"to", from}, {"d", reply.d}};
    peer_->send(std::move(out));
  }
}

// nth counts from zero among envelopes of this type: with nth = 1 the first match only raises n to
// 1 and the second is returned. A timeout gives an empty optional.
std::optional<json> WolIntermediary::wait_for(const std::string& type, std::chrono::milliseconds timeout, std::size_t nth) {
  std::unique_lock lock(m_);
  std::optional<json> found;
  cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (auto& e : received_)
      if (e.value("t", "") == type && n++ == nth) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

}  // namespace vostel::test
