/*
 * Turns the callbacks of a viewer's peer connection into SessionEvents on one queue. A data
 * channel is matched by its label, stored in the shared ChannelSlots and given a reader task of
 * its own, which forwards messages, announces once that the three slots are filled and reports a
 * close. send_on_channel and channel_congested look up the same slots, so the slots are read and
 * written under their mutex. A media track is handed to the video starter together with the queue.
 */
#include "vostel/agent/rtc/viewer.hpp"

#include <utility>

#include "rtc/rtc_log.hpp"
#include "vostel/agent/rtc/dtls_certificate.hpp"
#include "vostel/runtime/text.hpp"

namespace vostel::agent::rtc {
namespace {

constexpr std::string_view kTarget = "vostel_agent::rtc::viewer";

}  // namespace

// A null `channels` is replaced by a fresh ChannelSlots, so the methods and reader tasks can
// dereference it unchecked.
ViewerPeerHandler::ViewerPeerHandler(rt::Executor executor, std::string session_id, rt::Sender<SessionEvent> events,
                                     std::shared_ptr<ChannelSlots> channels, VideoTaskStarter start_video)
    : executor_(std::move(executor)),
      session_id_(std::move(session_id)),
      events_(std::move(events)),
      channels_(channels ? std::move(channels) : std::make_shared<ChannelSlots>()),
      start_video_(std::move(start_video)) {}

rt::Task<void> ViewerPeerHandler::on_data_channel(std::shared_ptr<DataChannel> channel) {
  auto label = channel->label();
  if (!label) {
    rtc_log_warn(kTarget, "un canal llegó sin etiqueta", {});
    co_return;
  }
  auto id = channel_from_label(*label);
  if (!id) {
    rtc_log_warn(kTarget, "canal desconocido, ignorado", {{"label", text::debug_quoted(*label)}});
    co_return;
  }
  rtc_log_debug(kTarget, "canal aceptado", {{"canal", std::string(channel_label(*id))}});
  if (*id == ChannelId::Bulk) channel->set_buffered_amount_low_threshold(kBulkLowWater);
  {
    // The slot is filled before the reader starts, because the reader's Opened case counts filled
    // slots and must find its own channel there.
    std::lock_guard lock(channels_->mutex);
    channels_->slots[static_cast<std::size_t>(*id)] = channel;
  }
  rt::spawn(executor_, channel_reader_task(std::move(channel), *id, events_, channels_));
}

rt::Task<void> channel_reader_task(std::shared_ptr<DataChannel> channel, ChannelId id, rt::Sender<SessionEvent> events,
                                   std::shared_ptr<ChannelSlots> channels) {
  for (;;) {
    auto ev = co_await channel->next_event();
    // The end of the channel's event stream finishes the task without an Ended event; that one
    // comes from the Closed case.
    if (!ev) co_return;
    switch (ev->kind) {
      case DataChannelEvent::Kind::Message:
      {
        // Named first: a braced temporary inside a co_await (see rt::Task).
        SessionEvent out = ChannelData{id, std::move(ev->data)};
        if (!co_await events.send(std::move(out))) co_return;
        break;
      }
      case DataChannelEvent::Kind::Opened: {
        // Decided under the lock but sent after it is released, since the send may suspend the
        // coroutine. With slots 0 and 1 filled an Opened event reports nothing; the first one
        // handled once slot 2 is filled sends ChannelsOpen, and ready_reported silences the rest.
        bool report = false;
        {
          std::lock_guard lock(channels->mutex);
          bool all = channels->slots[0] && channels->slots[1] && channels->slots[2];
          if (all && !channels->ready_reported) {
            channels->ready_reported = true;
            report = true;
          }
        }
        if (report) {
          SessionEvent out = ChannelsOpen{};
          if (!co_await events.send(std::move(out))) co_return;
        }
        break;
      }
      case DataChannelEvent::Kind::Closed:
      {
        SessionEvent out = Ended{std::string(channel_label(id)) + " cerrado"};
        (void)co_await events.send(std::move(out));
        co_return;
      }
      case DataChannelEvent::Kind::BufferedAmountLow:
        // try_send does not suspend, so a wake-up nobody has taken yet cannot hold up this reader.
        if (id == ChannelId::Bulk) (void)channels->bulk_drained.try_send(std::monostate{});
        break;
      default:
        break;
    }
  }
}

rt::Task<void> ViewerPeerHandler::on_ice_state(IceConnectionState state) {
  rtc_log_debug(kTarget, "estado de ICE", {{"estado", std::string(ice_state_name(state))}});
  // Compares the enumerator's number, so the order of IceConnectionState decides which states end
  // the session.
  if (static_cast<int>(state) > 4) {
    SessionEvent out = Ended{"ICE: " + std::string(ice_state_name(state))};
    (void)co_await events_.send(std::move(out));
  }
}

rt::Task<void> ViewerPeerHandler::on_ice_candidate(LocalIceCandidate candidate) {
  auto init = candidate.to_init();
  if (!init) co_return;
  IceCandidate c{session_id_, std::move(init->candidate), std::move(init->sdp_mid), std::nullopt};
  // Without an m-line index in the candidate the field stays nullopt, rather than becoming 0,
  // which would name the first section.
  if (init->sdp_mline_index) c.sdp_mline_index = *init->sdp_mline_index;
  SessionEvent out = LocalCandidate{std::move(c)};
  (void)co_await events_.send(std::move(out));
}

rt::Task<void> ViewerPeerHandler::on_track(RemoteTrack track) {
  if (start_video_) start_video_(std::move(track), events_);
  co_return;
}

// The lock is held through the send, so the slot cannot be replaced while its channel is in use.
Status send_on_channel(ChannelSlots& channels, ChannelId id, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(channels.mutex);
  const auto& slot = channels.slots[static_cast<std::size_t>(id)];
  const std::string label(channel_label(id));
  if (!slot) return fail("el canal " + label + " todavía no está abierto");
  // The stack copies the bytes into its own buffer.
  if (auto sent = slot->send(bytes); !sent) return fail("mandando por " + label + ": " + sent.error().to_string());
  return {};
}

// An empty slot counts as not congested, and so does exactly kBulkHighWater bytes buffered. The
// same limit applies whichever channel is asked about.
bool channel_congested(ChannelSlots& channels, ChannelId id) {
  std::lock_guard lock(channels.mutex);
  const auto& slot = channels.slots[static_cast<std::size_t>(id)];
  return slot && slot->buffered_amount() > kBulkHighWater;
}

// Uses the first fingerprint in the SDP and ignores later ones. The normal form separates
// algorithm and digest with a space, so a result without one is refused.
Result<std::string> sdp_dtls_fingerprint(std::string_view sdp) {
  const auto values = sdp_fingerprint_values(sdp);
  if (values.empty()) return fail("el SDP no tiene a=fingerprint");
  // The same normal form the session binding uses; a value without an algorithm is unusable.
  std::string normal = crypto::normalize_dtls_fingerprint(values.front());
  if (normal.find(' ') == std::string::npos) return fail("atributo a=fingerprint malformado: " + std::string(values.front()));
  return normal;
}

}  // namespace vostel::agent::rtc
