#pragma once
// A per-call channel to the page that created it. The shell implements it; commands and the event
// bridge only send. Sends never block: a page that has gone or reads slowly never stalls a session.

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vostel/viewer_core/screen_frame.hpp"

namespace vostel::app_core {

class Channel {
public:
  virtual ~Channel() = default;
  // One JSON message (compact text), delivered in order. False once the page has gone.
  virtual bool send_json(std::string json_text) = 0;
  // One JSON message of a kind of which the page shows only the newest `keep` (clipboard texts):
  // a channel to a page that applies more slowly than they come may drop the older ones of the kind
  // still waiting, never one of another kind, never the order. This default sends every one.
  virtual bool send_json_newest(std::string json_text, std::string_view kind, std::size_t keep) {
    (void)kind;
    (void)keep;
    return send_json(std::move(json_text));
  }
  // One binary message (a ScreenFrame). A slow reader loses the oldest queued pictures, never the newest.
  virtual bool send_bytes(std::vector<std::uint8_t> bytes) = 0;
  // One picture shared with other channels. A channel that carries pictures keeps the newest of
  // each monitor waiting in place of an older one; this default sends a copy of the bytes.
  virtual bool send_frame(const viewer_core::SharedScreenFrame& frame) {
    auto bytes = frame->bytes();
    return send_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
};

}  // namespace vostel::app_core
