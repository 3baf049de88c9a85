#pragma once
// A per-call channel to the page that created it. The shell implements it; commands and the event
// bridge only send. Sends never block: a page that has gone or reads slowly never stalls a session.

#include <cstdint>
#include <string>
#include <vector>

#include "vostel/viewer_core/screen_frame.hpp"

namespace vostel::app_core {

class Channel {
public:
  virtual ~Channel() = default;
  // One JSON message (compact text), delivered in order. False once the page has gone.
  virtual bool send_json(std::string json_text) = 0;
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
