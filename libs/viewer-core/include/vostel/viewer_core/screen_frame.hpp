#pragma once
// One picture as the pages receive it: a ScreenFrame message, encoded once and shared read-only by
// every subscription that takes it. Message buffers come from the session's pool, so a stream of
// same-sized pictures cycles through a few buffers instead of faulting in fresh memory per picture.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  ScreenFrame(const ScreenFrame&) = delete;
  ScreenFrame& operator=(const ScreenFrame&) = delete;
  ~ScreenFrame();

  std::span<const std::uint8_t> bytes() const {
    return buffer_.data ? std::span<const std::uint8_t>(buffer_.data.get(), buffer_.size) : std::span<const std::uint8_t>(message_);
  }
  // The picture's whole monitor id (the message carries at most its first 255 bytes).
  const std::string& monitor() const { return monitor_; }

private:
  std::string monitor_;
  Buffer buffer_;
  std::vector<std::uint8_t> message_;  // a message encoded elsewhere
  std::shared_ptr<Spares> spares_;     // where the buffer goes back once every holder let go
};

// Message buffers of one session. Thread-safe: frames are released on whichever thread wrote them last.
class ScreenFramePool {
public:
  ScreenFramePool();
  // The ScreenFrame of one picture, in a spare buffer of the same size when there is one.
  SharedScreenFrame encode(std::string_view monitor, std::uint32_t width, std::uint32_t height,
                           std::span<const std::uint8_t> rgba);
  // Spare buffers kept (for tests and the memory benchmark).
  std::size_t spare() const;

private:
  std::shared_ptr<ScreenFrame::Spares> spares_;
};

}  // namespace vostel::viewer_core
