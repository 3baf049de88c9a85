#pragma once
// What an attempt is built with besides its inputs: how its peer connection is made and how long
// it waits for the device. Tests pass a scripted peer and short waits.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vostel/agent/rtc/peer.hpp"
#include "vostel/agent/rtc/viewer.hpp"
#include "vostel/runtime/error.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/signaling/messages.hpp"

namespace vostel::viewer_core {

// The attempt's peer connection: answering the device's offer, with the device's three data
// channels in their slots.
struct ViewerPeer {
  std::string session_id;
  std::shared_ptr<agent::rtc::PeerConnection> connection;
  std::shared_ptr<agent::rtc::ChannelSlots> channels;
};

// What a peer connection is made from once the device accepted the connect request.
struct PeerSetup {
  rt::Executor executor;
  std::string session_id;
  std::vector<signaling::IceServer> ice_servers;
  // Everything the connection has to say (candidates, channels, data, pictures, its end).
  rt::Sender<agent::rtc::SessionEvent> events;
  // Rung when the bulk channel's backlog has drained.
  rt::Sender<std::monostate> bulk_drained;
};

using PeerFactory = std::function<Result<ViewerPeer>(PeerSetup)>;

// The real one: the WebRTC stack, with a video task per remote track.
Result<ViewerPeer> open_viewer_peer(PeerSetup setup);

struct AttemptOptions {
  PeerFactory peer;  // empty: open_viewer_peer
  // How long the device has to answer the connect request, and then to send its offer.
  std::chrono::steady_clock::duration device_answer_wait = std::chrono::seconds(30);
};

}  // namespace vostel::viewer_core
