/*
 * Builds a viewer's peer connection from a `PeerSetup`: the config takes the ICE servers and local
 * addresses, and the handler takes the event sender and the video starter. Handler and returned
 * `ViewerPeer` share one `ChannelSlots`.
 */
#include "vostel/agent/rtc/decode_task.hpp"
#include "vostel/viewer_core/attempt_options.hpp"

namespace vostel::viewer_core {

namespace rtc = agent::rtc;

Result<ViewerPeer> open_viewer_peer(PeerSetup setup) {
  rtc::PeerConfig config;
  for (const auto& server : setup.ice_servers)
    config.ice_servers.push_back({server.urls, server.username.value_or(""), server.credential.value_or("")});
  config.local_addresses = rtc::ice_addresses_from_env();

  auto channels = std::make_shared<rtc::ChannelSlots>();
  channels->bulk_drained = std::move(setup.bulk_drained);
  rt::Executor executor = setup.executor;
  // Holds its own copy of the executor, since the handler keeps this starter beyond the present
  // call.
  rtc::VideoTaskStarter start_video = [executor](rtc::RemoteTrack track, rt::Sender<rtc::SessionEvent> sink) {
    rt::spawn(executor, rtc::video_receive_decode_task<rtc::SessionEvent>(std::move(track), std::move(sink)));
  };
  // `session_id` goes in without a move because the returned `ViewerPeer` still needs it.
  auto handler = std::make_shared<rtc::ViewerPeerHandler>(executor, setup.session_id, std::move(setup.events), channels,
                                                          std::move(start_video));
  auto connection = rtc::PeerConnection::create(executor, std::move(config), handler);
  if (!connection) return fail(Error("creando la conexión", connection.error()));
  return ViewerPeer{std::move(setup.session_id), std::move(*connection), std::move(channels)};
}

}  // namespace vostel::viewer_core
