// Peer-connection events: candidates, channel data by channel and handshake phase, pictures.

#include "attempt.hpp"
#include "vostel/runtime/log.hpp"

namespace vostel::viewer_core::detail {

namespace {
// The notice whose message says that a monitor's pictures cannot be shown; the page puts it where
// the picture would be.
constexpr std::string_view video_undecodable_code = "VIDEO_UNDECODABLE";
}  // namespace

rt::Task<Step> Attempt::on_session_event(std::optional<rtc::SessionEvent> event) {
  if (!event) co_return Flow::Continue;
  if (auto* c = std::get_if<rtc::LocalCandidate>(&*event)) {
    if (auto sent = co_await send_local_candidate(c->candidate); !sent) co_return fail(sent.error());
    co_return Flow::Continue;
  }
  if (std::holds_alternative<rtc::ChannelsOpen>(*event)) {
    co_await paso("p2p", "done");
    if (auto started = co_await start_handshake(); !started) co_return fail(started.error());
    co_return Flow::Continue;
  }
  if (auto* d = std::get_if<rtc::ChannelData>(&*event)) co_return co_await on_channel_data(d->channel, d->data);
  // Nothing of the device's screen is shown, counted or refused before the user accepted the device.
  if (auto* s = std::get_if<rtc::VideoStats>(&*event)) {
    if (secured()) co_await report<ev::Video>(s->packets, s->bytes);
    co_return Flow::Continue;
  }
  if (auto* p = std::get_if<rtc::Frame>(&*event)) {
    if (secured()) co_await on_picture(std::move(*p));
    co_return Flow::Continue;
  }
  if (auto* refused = std::get_if<rtc::Undecodable>(&*event)) {
    // Said where the picture would be. The monitor's next picture announces its size again, even
    // an unchanged one, so the page knows the notice is over.
    monitor_formats_.erase(refused->monitor);
    if (secured()) co_await report<ev::Aviso>(std::string(video_undecodable_code), std::move(refused->reason));
    co_return Flow::Continue;
  }
  if (auto* lost = std::get_if<rtc::Ended>(&*event)) co_return co_await end(Ending::ConnectionLost, lost->reason);
  co_return Flow::Continue;  // TrackId
}

rt::Task<Step> Attempt::on_channel_data(rtc::ChannelId channel, const std::vector<std::uint8_t>& bytes) {
  if (channel == rtc::ChannelId::Bulk) {
    if (auto* keys = secured(); keys && peer()) co_return co_await on_bulk_frame(*keys, bytes);
    co_return Flow::Continue;
  }
  if (channel != rtc::ChannelId::Control) co_return Flow::Continue;
  if (phase() == Phase::Handshake) co_return co_await on_handshake_message(bytes);
  if (auto* keys = secured()) co_return co_await on_control_frame(*keys, bytes);
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_unopened(rtc::ChannelId channel, const crypto::FrameOpener& opener,
                                    const std::vector<std::uint8_t>& bytes, const std::string& error) {
  const std::string label(rtc::channel_label(channel));
  // A genuine frame from further on: one of the device's messages was lost on the way (too big to
  // open, for one), and every later frame would be refused as out of sequence. The channel is dead
  // for this attempt; end it so that the session reconnects instead of looking connected.
  if (crypto::frame_authenticates_ahead(opener, bytes)) {
    log::warn("vostel_viewer_core", "el canal perdió un mensaje del equipo", {{"canal", label}, {"error", error}});
    co_return co_await end(Ending::ChannelLost, label);
  }
  // Dropped frames are normal one at a time (a replay) but a stream of them means the channel is
  // out of step: say so, at most once per channel every few seconds, with how many were dropped.
  auto& spell = unopened_[static_cast<std::size_t>(channel)];
  const auto now = std::chrono::steady_clock::now();
  ++spell.count;
  if (now - spell.since < std::chrono::seconds(5)) co_return Flow::Continue;
  log::warn("vostel_viewer_core", "frame descartado: no se pudo abrir",
            {{"canal", label}, {"error", error}, {"descartados", spell.count}});
  spell = {now, 0};
  co_return Flow::Continue;
}

Error Attempt::unreadable(rtc::ChannelId channel, Error error) {
  log::warn("vostel_viewer_core", "mensaje ilegible del equipo",
            {{"canal", std::string(rtc::channel_label(channel))}, {"error", error.to_string()}});
  return error;
}

rt::Task<void> Attempt::on_picture(rtc::Frame picture) {
  auto it = monitor_formats_.find(picture.monitor);
  if (it == monitor_formats_.end() || it->second != std::pair{picture.width, picture.height}) {
    monitor_formats_[picture.monitor] = {picture.width, picture.height};
    co_await report<ev::Formato>(picture.monitor, picture.width, picture.height);
  }
  // Encoded once, and only when some subscription takes it; every taker shares the one message.
  SharedScreenFrame message;
  auto& handle = *inputs_.handle;
  auto lock = co_await handle.frames_lock.lock();
  for (const auto& sub : handle.frame_subscriptions) {
    if (!sub.sink || (sub.monitor && *sub.monitor != picture.monitor)) continue;
    if (!message) message = handle.frame_pool.encode_in_place(picture.monitor, picture.width, picture.height, std::move(picture.rgba));
    sub.sink(message);
  }
}

}  // namespace vostel::viewer_core::detail
