#pragma once
// The loopback HTTP listener that carries pictures to the pages. Each byte channel is one long
// streaming response: GET /frames/<window label>/<channel id>?t=<token>, from the application's
// origin only; anything else is answered 403 with nothing served. The body is a sequence of
// messages, each a 4-byte little-endian length and that many bytes. At most two pictures wait per
// channel; a new one pushes out the oldest, so a slow page never slows the session.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vostel/runtime/error.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::viewer {

class FramesListener;

// The sending end of one stream. Destroying it ends the response once what is queued is written.
class FrameStream {
public:
  ~FrameStream();
  // Queues one message. False once the page's connection has gone (or was refused).
  bool push(std::vector<std::uint8_t> message);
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

  struct Impl;

private:
  explicit FramesListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vostel::viewer
