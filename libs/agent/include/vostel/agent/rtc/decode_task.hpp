#pragma once
// The video task of one remote track: RTP packets in, TrackId, Frame and VideoStats out.

#include <optional>
#include <utility>

#include "vostel/agent/rtc/decode.hpp"
#include "vostel/agent/rtc/media.hpp"
#include "vostel/agent/rtc/peer.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::agent::rtc {

// Runs until the track's packet queue ends. `Event` is the session's event type, built
// from TrackId, Frame and VideoStats. Every send waits for room; a closed event queue
// drops the event and the task goes on reading its track. Decoding runs inside the task,
// so a slow decode or a full event queue slows the reading of the track (back-pressure).
template <class Event>
rt::Task<void> video_receive_decode_task(RemoteTrack track, rt::Sender<Event> events) {
  // g++ 12 destroys a temporary of an awaited full-expression twice: every sent value is
  // named first.
  Event started(TrackId{track.stream_id});
  co_await events.send(std::move(started));
  VideoReceiver state(std::move(track.stream_id));
  while (auto packet = co_await track.packets.recv()) {
    auto out = state.on_packet(packet->bytes);
    if (out.frame) {
      Event frame(std::move(*out.frame));
      co_await events.send(std::move(frame));
    }
    if (out.stats) {
      Event stats(*out.stats);
      co_await events.send(std::move(stats));
    }
  }
}

}  // namespace vostel::agent::rtc
