#pragma once
// The loopback HTTP listener that carries pictures to the pages. Each byte channel is one long
// streaming response: GET /frames/<window label>/<channel id>?t=<token>, from the application's
// origin only; anything else is answered 403 with nothing served. The body is a sequence of
// messages, each a 4-byte little-endian length and that many bytes.
// Pictures are paced by the page: at most kUnacknowledged are on their way or being painted, and
// the page acknowledges each one it has painted. Meanwhile each monitor keeps one picture waiting,
// the newest (latest wins), and monitors take turns, so a slow page never slows the session, never
// sees a stale picture queue up, and one monitor never starves another.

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
  // Binds 127.0.0.1 on a free port; `origin` is the only Origin header served.
  static Result<std::unique_ptr<FramesListener>> start(rt::Executor executor, std::string origin);
  ~FramesListener();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string origin_url() const;
  // Registers the stream of one channel of one window, replacing an earlier one of the same pair.
  std::unique_ptr<FrameStream> open_stream(const std::string& label, std::uint64_t channel_id);
  // The page of that window has painted one more picture of that channel.
  void acknowledge(const std::string& label, std::uint64_t channel_id);

  struct Impl;

private:
  explicit FramesListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vostel::viewer
