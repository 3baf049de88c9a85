#pragma once
// The phases of an attempt and the data each one holds. A phase's data lives only while the attempt
// is in it, so a combination such as "key confirmation awaited and keys set" cannot be written, and
// leaving a phase wipes its key material.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vostel/crypto/frames.hpp"
#include "vostel/crypto/handshake.hpp"
#include "vostel/runtime/oneshot.hpp"
#include "vostel/signaling/client.hpp"
#include "vostel/viewer_core/attempt_options.hpp"
#include "vostel/viewer_core/session_handle.hpp"

namespace vostel::viewer_core::detail {

using SignalEvent = signaling::SignalEvent;
using Deadline = std::chrono::steady_clock::time_point;

// The index of each alternative of PhaseData; each alternative names its own (see the check below).
enum class Phase : std::uint8_t { Signaling, WaitingForDevice, PeerConnection, Handshake, Authentication, Steady, Ending };

std::string_view phase_name(Phase phase);
// The moves an attempt can make: each phase to the next, and any phase but the last to its end.
bool phase_change_allowed(Phase from, Phase to);

// A session's handshake secrets, wiped when they go.
template <class Session>
struct WipedSession {
  Session value;
  explicit WipedSession(Session s) : value(std::move(s)) {}
  WipedSession(WipedSession&&) = default;
  WipedSession& operator=(WipedSession&&) = default;
  ~WipedSession() { crypto::session_secrets_zeroize(value); }
};

// The channel sealers and openers, derived together once the user accepted the device. The input
// channel's opener is not kept: nothing the device sends there is read.
struct Ciphers {
  crypto::FrameSealer control_sealer, input_sealer, bulk_sealer;
  crypto::FrameOpener control_opener, bulk_opener;
  Ciphers(crypto::ChannelCipher control, crypto::ChannelCipher input, crypto::ChannelCipher bulk);
  Ciphers(Ciphers&&) = default;
  Ciphers& operator=(Ciphers&&) = default;
  ~Ciphers();
};

// The session keys and the ciphers made from them.
struct Secured {
  crypto::SessionKeys keys;
  Ciphers ciphers;
};
// Derives the three channels' ciphers; an error when a channel's keys were already handed out.
Result<Secured> secure(crypto::SessionKeys keys);

namespace phase {

// Set-up: the central connection, the route and the connect request.
struct Signaling {
  static constexpr Phase id = Phase::Signaling;
};

// The connect request is out; the device's answer is awaited until the deadline.
struct WaitingForDevice {
  static constexpr Phase id = Phase::WaitingForDevice;
  Deadline deadline;
};

// The device accepted and the peer connection exists; its offer is awaited until the deadline,
// which is gone once the offer is answered. The phase lasts until the data channels are open.
// The peer connection passes from phase to phase from here on.
struct PeerConnection {
  static constexpr Phase id = Phase::PeerConnection;
  ViewerPeer peer;
  std::optional<Deadline> offer_deadline;
};

struct AwaitingResponse {
  crypto::ViewerHandshake handshake;  // wipes its identity copy and ephemeral secret when it goes
};
struct AwaitingAck {
  WipedSession<crypto::PendingSession> pending;
};
// The user compares the fingerprint. Only the answer, the stop and the route are served meanwhile;
// signaling is taken off the route so that the shared link never waits on this attempt, and is
// handled in order once the device is accepted.
struct Verifying {
  WipedSession<crypto::EstablishedSession> established;
  std::string fingerprint;
  rt::OneShotReceiver<VerificationDecision> answer;
  std::deque<std::optional<SignalEvent>> deferred;
  bool route_open = true;
};
struct Handshake {
  static constexpr Phase id = Phase::Handshake;
  ViewerPeer peer;
  std::variant<AwaitingResponse, AwaitingAck, Verifying> step;
};

// The device is accepted; the credential or the trust token is proved. The signaling deferred
// while the user looked is replayed before anything else.
struct Authentication {
  static constexpr Phase id = Phase::Authentication;
  ViewerPeer peer;
  Secured secured;
  std::deque<std::optional<SignalEvent>> replay;
};

// "session.ready" came: pictures, files, tunnels and the rest flow.
struct Steady {
  static constexpr Phase id = Phase::Steady;
  ViewerPeer peer;
  Secured secured;
};

// The peer connection, if there was one, stays until the attempt goes (unless its ending closed it).
struct Ending {
  static constexpr Phase id = Phase::Ending;
  std::optional<ViewerPeer> peer;
};

}  // namespace phase

using PhaseData = std::variant<phase::Signaling, phase::WaitingForDevice, phase::PeerConnection, phase::Handshake,
                               phase::Authentication, phase::Steady, phase::Ending>;

// Phase is read off PhaseData's index: an alternative added, moved or left out of either would
// rename every later phase.
constexpr bool phases_in_order() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return ((static_cast<std::size_t>(std::variant_alternative_t<I, PhaseData>::id) == I) && ...);
  }(std::make_index_sequence<std::variant_size_v<PhaseData>>{});
}
static_assert(phases_in_order(), "each alternative of PhaseData at the index of its Phase");
static_assert(std::variant_size_v<PhaseData> == static_cast<std::size_t>(Phase::Ending) + 1,
              "one alternative of PhaseData per Phase");

}  // namespace vostel::viewer_core::detail
