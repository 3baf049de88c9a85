#pragma once
// The video task of one remote track: RTP packets in, TrackId, Frame, Undecodable and VideoStats out.

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "vostel/agent/rtc/decode.hpp"
#include "vostel/agent/rtc/media.hpp"
#include "vostel/agent/rtc/peer.hpp"
#include "vostel/runtime/interval.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/select.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::agent::rtc {

// Decoded pictures of one track waiting for the session at most; a newer one replaces the
// newest held back. One: the session takes a picture as soon as it can, and each more waiting
// was one more full RGBA buffer per monitor (3.7 MB at 720p) for no picture the user would see.
inline constexpr std::size_t kPicturesWaiting = 1;

// Runs until the track's packet queue ends. `Event` is the session's event type, built
// from TrackId, Frame, Undecodable and VideoStats. Every send waits for room; a closed event queue
// drops the event and the task goes on reading its track. Decoding runs inside the task,
// so a slow decode or a full event queue slows the reading of the track (back-pressure).
// Pictures the session has not taken yet count as waiting (the track's pool counts them until the
// session takes them): with kPicturesWaiting of them out, the task holds the newest picture back,
// replacing it with each newer one, and sends it once one of them has been taken.
// While decoding waits for a key picture the task asks the device for one through the track, and
// asks again while the wait lasts (KeyPictureAsker), packets or not.
template <class Event>
rt::Task<void> video_receive_decode_task(RemoteTrack track, rt::Sender<Event> events) {
  using namespace std::chrono_literals;
  const auto executor = co_await boost::asio::this_coro::executor;
  // Every sent value is named first: no braced temporary inside a co_await (see rt::Task).
  Event started(TrackId{track.stream_id});
  co_await events.send(std::move(started));
  VideoReceiver state(std::move(track.stream_id));
  KeyPictureAsker asker(state.monitor(), std::move(track.request_key_picture));
  std::optional<Frame> held;
  // Wakes the task without a packet: often while a picture is held back, at the asking pace while
  // a key picture is awaited.
  std::optional<rt::Interval> wake;
  for (;;) {
    std::optional<rt::Interval::Clock::duration> wake_every;
    if (held) wake_every = 5ms;
    else if (asker.waiting()) wake_every = KeyPictureAsker::interval;
    if (!wake_every) wake.reset();
    else if (!wake || wake->period() != *wake_every) wake.emplace(executor, *wake_every);

    std::optional<RtpPacket> packet;
    if (wake) {
      auto next = co_await rt::select(rt::from(track.packets), rt::from(*wake));
      if (next.index() == 0) {
        packet = std::move(std::get<0>(next));
        if (!packet) break;
      }
    } else {
      packet = co_await track.packets.recv();
      if (!packet) break;
    }
    VideoReceiver::Output out;
    if (packet) out = state.on_packet(packet->bytes);
    if (asker.update(state.waiting_for_key_picture(), rt::Interval::Clock::now())) state.key_picture_requested();
    if (out.frame) {
      if (held) state.picture_dropped();
      held = std::move(out.frame);
    }
    if (held && state.pool().outstanding() <= kPicturesWaiting) {
      // `held` counts itself among the outstanding buffers.
      Event frame(std::move(*held));
      held.reset();
      co_await events.send(std::move(frame));
    }
    if (out.undecodable) {
      Event undecodable(std::move(*out.undecodable));
      co_await events.send(std::move(undecodable));
    }
    if (out.stats) {
      Event stats(*out.stats);
      co_await events.send(std::move(stats));
    }
  }
  if (held) {
    // The track ended: its last picture is still the one to show.
    Event frame(std::move(*held));
    co_await events.send(std::move(frame));
  }
}

}  // namespace vostel::agent::rtc
