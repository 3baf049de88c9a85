#pragma once
// The messages of one JSON channel waiting for the page, in order. A message of a kind of which the
// page shows only the newest few (the clipboard history keeps 100 texts) pushes out the oldest of
// its kind still waiting beyond that many: when a device sends faster than the page applies, the
// page soon gets what it would show, and the wait holds no more of the kind than that.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

namespace vostel::viewer {

class PendingMessages {
public:
  // A message always delivered.
  void push(std::string text);
  // A message of `kind` of which only the newest `keep` (at least 1) still waiting are delivered.
  void push(std::string text, std::string_view kind, std::size_t keep);

  bool empty() const { return live_ == 0; }
  std::size_t size() const { return live_; }
  std::size_t bytes() const { return bytes_; }

  // The next messages, in order, as one JSON array of them: as many as fit in `max_bytes` of text,
  // and always the first, whatever its size. "[]" when none waits.
  std::string take_batch(std::size_t max_bytes);

private:
  struct Entry {
    std::string text;
    const std::string* kind = nullptr;  // a key of kinds_, or none
    bool dropped = false;
  };
  void drop(std::uint64_t seq);
  void compact();

  std::deque<Entry> entries_;
  std::uint64_t first_seq_ = 0;  // the sequence number of entries_.front()
  // Per kind, the sequence numbers of its messages still to be delivered, oldest first.
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> kinds_;
  std::size_t live_ = 0;
  std::size_t dropped_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace vostel::viewer
