#pragma once
// One picture as the pages receive it: a ScreenFrame message, encoded once and shared read-only by
// every subscription that takes it. A decoded picture with room in front for the message's header
// becomes the message in place (no copy; its buffer goes back to its track's pool); other pictures
// are copied into buffers of the session's pool, so a stream of same-sized pictures cycles through
// a few buffers instead of faulting in fresh memory per picture.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/agent/rtc/media.hpp"

namespace vostel::viewer_core {

class ScreenFrame;
using SharedScreenFrame = std::shared_ptr<const ScreenFrame>;

class ScreenFrame {
public:
  struct Spares;

  // A message encoded elsewhere; its monitor id is read from the message itself (empty when the
  // message is too short to hold one).
  static SharedScreenFrame from_message(std::vector<std::uint8_t> message);

  // A pool's buffer: uninitialised memory, so a fresh one is written once, not zeroed first.
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
  };

  ScreenFrame(std::string monitor, Buffer buffer, std::shared_ptr<Spares> spares);
  ScreenFrame(std::string monitor, std::vector<std::uint8_t> message);
  // A picture whose `header` bytes in front of it already hold the message's header.
  ScreenFrame(std::string monitor, agent::rtc::PictureBuffer picture, std::size_t header);
  ScreenFrame(const ScreenFrame&) = delete;
  ScreenFrame& operator=(const ScreenFrame&) = delete;
  ~ScreenFrame();

  std::span<const std::uint8_t> bytes() const {
    if (buffer_.data) return {buffer_.data.get(), buffer_.size};
    if (header_) return {picture_.data() - header_, header_ + picture_.size()};
    return message_;
  }
  // The picture's whole monitor id (the message carries at most its first 255 bytes).
  const std::string& monitor() const { return monitor_; }

private:
  std::string monitor_;
  Buffer buffer_;
  std::vector<std::uint8_t> message_;  // a message encoded elsewhere
  agent::rtc::PictureBuffer picture_;  // a picture sent in place, `header_` bytes written in front
  std::size_t header_ = 0;
  std::shared_ptr<Spares> spares_;     // where the buffer goes back once every holder let go
};

// Message buffers of one session. Thread-safe: frames are released on whichever thread wrote them last.
class ScreenFramePool {
public:
  ScreenFramePool();
  // The ScreenFrame of one picture, in a spare buffer of the same size when there is one.
  SharedScreenFrame encode(std::string_view monitor, std::uint32_t width, std::uint32_t height,
                           std::span<const std::uint8_t> rgba);
  // The same for a decoded picture: sent in place when it has room in front for the header.
  SharedScreenFrame encode_in_place(std::string_view monitor, std::uint32_t width, std::uint32_t height,
                                    agent::rtc::PictureBuffer&& picture);
  // Spare buffers kept (for tests and the memory benchmark).
  std::size_t spare() const;

private:
  std::shared_ptr<ScreenFrame::Spares> spares_;
};

}  // namespace vostel::viewer_core
