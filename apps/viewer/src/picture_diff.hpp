#pragma once
// What one picture stream carries of each picture: nothing when it is the picture last carried for
// its monitor, the tiles that changed when it changed in part, the whole picture otherwise (the
// first of a monitor, a new size, most of it changed, or something that is not a picture).
//
// Each message on the stream (after the stream's own u32 LE length) is:
//   u8 kind, u32 LE sequence, then by kind
//   kWhole:   the ScreenFrame message itself (u8 n, n bytes of monitor id, u32 LE width, u32 LE height,
//             RGBA pixels)
//   kChanged: u32 LE base sequence, u8 n, n bytes of monitor id, u32 LE width, u32 LE height,
//             u32 LE count, then count regions, each u32 LE x, y, w, h followed by its w*h RGBA
//             pixels row by row; applied to the picture numbered `base`, they make the one numbered
//             `sequence`
// Sequences count the pictures carried for one monitor on one stream. The page's reader
// (frames-worker.js) keeps each monitor's whole picture and rebuilds it from these.
//
// The last carried picture is the frame itself, held (frames are shared read-only), so nothing is
// copied to compare; a changed piece is written into one buffer reused for the stream.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vostel/viewer_core/screen_frame.hpp"

namespace vostel::viewer {

class PictureDiff {
public:
  static constexpr std::uint8_t kWhole = 0;
  static constexpr std::uint8_t kChanged = 1;
  static constexpr std::uint32_t kTileWidth = 64;
  static constexpr std::uint32_t kTileHeight = 64;
  // Monitors remembered; one more makes the longest-unused one carry its next picture whole.
  static constexpr std::size_t kMonitors = 16;

  // One message: `head` then `body`, both valid until the next call.
  struct Message {
    std::span<const std::uint8_t> head;
    std::span<const std::uint8_t> body;
    bool empty() const { return head.empty(); }
  };

  // The message that carries `frame`, empty when nothing changed.
  Message next(viewer_core::SharedScreenFrame frame);
  // The last picture carried of each monitor, whole again (for a reader that lost its own).
  std::vector<Message> again();

private:
  struct Monitor {
    std::string id;  // as the message names it
    viewer_core::SharedScreenFrame last;
    std::uint32_t sequence = 0;
    std::uint64_t used = 0;
  };
  Monitor& monitor(const std::string& id);
  Message whole(Monitor& m, std::size_t slot);

  std::vector<Monitor> monitors_;
  std::uint64_t uses_ = 0;
  std::vector<std::array<std::uint8_t, 5>> heads_;
  struct Rect {
    std::uint32_t x, y, w, h;
  };
  std::vector<Rect> rects_;
  std::vector<std::uint8_t> dirty_;  // per tile of one band
  // The changed piece being written, grown as needed and never cleared (nothing faulted in per picture).
  std::unique_ptr<std::uint8_t[]> piece_;
  std::size_t piece_capacity_ = 0;
};

}  // namespace vostel::viewer
