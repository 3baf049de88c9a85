#pragma once
// The attempt's peer connection: built from the signaling server's ICE servers, answering the
// device's offer, with the device's three data channels in their slots.

#include <memory>
#include <string>
#include <vector>

#include "vostel/agent/rtc/peer.hpp"
#include "vostel/agent/rtc/viewer.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/signaling/messages.hpp"

namespace vostel::viewer_core::detail {

struct ViewerPeer {
  std::string session_id;
  std::shared_ptr<agent::rtc::PeerConnection> connection;
  std::shared_ptr<agent::rtc::ChannelSlots> channels;
};

Result<ViewerPeer> open_viewer_peer(rt::Executor executor, std::string session_id,
                                    const std::vector<signaling::IceServer>& ice_servers,
                                    rt::Sender<agent::rtc::SessionEvent> events, rt::Sender<std::monostate> bulk_drained);

}  // namespace vostel::viewer_core::detail
