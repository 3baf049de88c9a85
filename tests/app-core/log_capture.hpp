/*
 * Sends the logger's lines into a vector guarded by a mutex, so a test can read them while other
 * threads log.
 */
#pragma once
// Collects the logger's lines for the life of the object.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/runtime/log.hpp"

namespace vostel::test {

class LogCapture {
public:
  LogCapture() {
    // Plain text, so count() can match words with no colour codes between them.
    log::set_color(false);
    // The sink holds `this`, which is why the object can be neither copied nor assigned.
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(m_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }
  // Lines that hold `text`.
  std::size_t count(std::string_view text) {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace vostel::test
