#include "viewer_peer.hpp"

#include "vostel/agent/rtc/decode_task.hpp"

namespace vostel::viewer_core::detail {

namespace rtc = agent::rtc;

Result<ViewerPeer> open_viewer_peer(rt::Executor executor, std::string session_id,
                                    const std::vector<signaling::IceServer>& ice_servers,
                                    rt::Sender<rtc::SessionEvent> events, rt::Sender<std::monostate> bulk_drained) {
  rtc::PeerConfig config;
  for (const auto& server : ice_servers)
    config.ice_servers.push_back({server.urls, server.username.value_or(""), server.credential.value_or("")});
  config.local_addresses = rtc::ice_addresses_from_env();

  auto channels = std::make_shared<rtc::ChannelSlots>();
  channels->bulk_drained = std::move(bulk_drained);
  rtc::VideoTaskStarter start_video = [executor](rtc::RemoteTrack track, rt::Sender<rtc::SessionEvent> sink) {
    rt::spawn(executor, rtc::video_receive_decode_task<rtc::SessionEvent>(std::move(track), std::move(sink)));
  };
  auto handler = std::make_shared<rtc::ViewerPeerHandler>(executor, session_id, std::move(events), channels,
                                                          std::move(start_video));
  auto connection = rtc::PeerConnection::create(executor, std::move(config), handler);
  if (!connection) return fail(Error("creando la conexión", connection.error()));
  return ViewerPeer{std::move(session_id), std::move(*connection), std::move(channels)};
}

}  // namespace vostel::viewer_core::detail
