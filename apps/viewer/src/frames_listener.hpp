#pragma once
// The loopback HTTP listener that carries pictures to the pages. Each byte channel is one long
// streaming response: GET /frames/<window label>/<channel id>?t=<token>, from the application's
// origin only; anything else is answered 403 with nothing served. The body is a sequence of
// messages, each a 4-byte little-endian length and that many bytes: a picture whole, or only the
// tiles that changed since the last one carried for its monitor, or nothing when none did (the
// layout is in picture_diff.hpp).
// Pictures are paced by the page: at most kInFlight are written and not yet reported read, and
// the page, each time it takes one to paint, reports how many its reader had read off the stream
// by then. The reader reads everything at once and keeps only each monitor's newest for the page,
// so the window covers the round trip without queueing pictures in front of the page. Meanwhile each
// monitor keeps one picture waiting here, the newest (latest wins), and monitors take turns, so a
// slow page never slows the session, never sees a stale picture queue up, and one monitor never
// starves another.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vostel/runtime/error.hpp"
#include "vostel/runtime/task.hpp"
#include "vostel/viewer_core/screen_frame.hpp"

namespace vostel::viewer {

class FramesListener;

// The sending end of one stream. Destroying it ends the response once what is queued is written.
class FrameStream {
public:
  ~FrameStream();
  // Puts one picture in its monitor's place. False once the page's connection has gone (or was refused).
  bool push(viewer_core::SharedScreenFrame frame);
  bool push(std::vector<std::uint8_t> message) { return push(viewer_core::ScreenFrame::from_message(std::move(message))); }
  // The address the page reads from.
  const std::string& url() const { return url_; }

  struct State;

private:
  friend class FramesListener;
  FrameStream(std::shared_ptr<State> state, std::string url) : state_(std::move(state)), url_(std::move(url)) {}
  std::shared_ptr<State> state_;
  std::string url_;
};

class FramesListener {
public:
  // Binds 127.0.0.1 on a few free ports; `origin` is the only Origin header served.
  static Result<std::unique_ptr<FramesListener>> start(rt::Executor executor, std::string origin);
  ~FramesListener();

  // The first of its ports.
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" for each of its ports: a stream's address is on one of them.
  std::vector<std::string> origins() const;
  // Registers the stream of one channel of one window, replacing an earlier one of the same pair.
  std::unique_ptr<FrameStream> open_stream(const std::string& label, std::uint64_t channel_id);
  // The page of that window takes a picture of that channel, handed over when its reader had read
  // `received` pictures of the stream.
  void acknowledge(const std::string& label, std::uint64_t channel_id, std::uint64_t received);
  // The page's reader lost a monitor's picture (it refused a piece): every monitor's last picture
  // is carried again whole.
  void want_whole(const std::string& label, std::uint64_t channel_id);
  // Pictures written and not yet reported read, at most. The page's reader keeps only the newest
  // of each monitor, so these never queue up in front of the page; on the way they do, one behind
  // the other (a stream carries one picture at a time): three keep the stream busy while a report
  // comes up to two pictures late, and each more would only add a picture's crossing to the
  // latency.
  static constexpr std::uint64_t kInFlight = 3;

  struct Impl;

private:
  explicit FramesListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vostel::viewer
