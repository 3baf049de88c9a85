/*
 * Helper code around a peer connection: it turns ICE states into text, reads ICE addresses from
 * the environment, converts a local candidate to the init form and gives the handler's events
 * default bodies. The pieces share no state, and malformed or missing input yields an empty list
 * or a failed Result.
 */
#include "vostel/agent/rtc/peer.hpp"

#include <cstdlib>

namespace vostel::agent::rtc {

std::string_view ice_state_name(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::Unspecified: return "Unspecified";
    case IceConnectionState::New: return "New";
    case IceConnectionState::Checking: return "Checking";
    case IceConnectionState::Connected: return "Connected";
    case IceConnectionState::Completed: return "Completed";
    case IceConnectionState::Disconnected: return "Disconnected";
    case IceConnectionState::Failed: return "Failed";
    case IceConnectionState::Closed: return "Closed";
  }
  return "Unspecified";
}

std::vector<std::string> ice_addresses_from_env() {
  std::vector<std::string> out;
  const char* env = std::getenv("VOSTEL_ICE_ADDRESSES");
  if (!env) return out;
  std::string_view rest(env);
  while (!rest.empty()) {
    // With no comma left, substr(0, npos) takes the whole remainder and the loop ends below. Blank
    // items are dropped after trimming, so "a, ,b" gives "a" and "b".
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Result<IceCandidateInit> LocalIceCandidate::to_init() const {
  std::string_view text(line);
  if (text.starts_with("a=")) text.remove_prefix(2);
  // "candidate:" is 10 characters long, so a size of exactly 10 means nothing follows the prefix.
  if (!text.starts_with("candidate:") || text.size() == 10)
    return fail("el candidato local no tiene una línea de candidato");
  return IceCandidateInit{std::string(text), sdp_mid, mline_index};
}

// The default handlers drop their event; co_return makes each body a coroutine that finishes with
// nothing to await.
rt::Task<void> PeerHandler::on_data_channel(std::shared_ptr<DataChannel>) { co_return; }
rt::Task<void> PeerHandler::on_ice_candidate(LocalIceCandidate) { co_return; }
rt::Task<void> PeerHandler::on_ice_state(IceConnectionState) { co_return; }
rt::Task<void> PeerHandler::on_track(RemoteTrack) { co_return; }

}  // namespace vostel::agent::rtc
