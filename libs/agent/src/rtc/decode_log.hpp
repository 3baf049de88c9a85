/*
 * Formats log calls as single lines on stderr; debug calls are accepted and discarded.
 */
#pragma once
// Log calls of the video decode path, kept in one place.

#include <fmt/format.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vostel::agent::rtc {

using LogField = std::pair<std::string_view, std::string>;

// Field values use fmt's {:?} form, which quotes and escapes them, so a line break inside a value
// cannot split the log line.
inline void log_line(std::string_view level, std::string_view target, std::string_view message,
                     std::initializer_list<LogField> fields) {
  std::string line = fmt::format("{:>5} {}: {}", level, target, message);
  for (const auto& [name, value] : fields) line += fmt::format(" {}={:?}", name, value);
  line += '\n';
  // Written in one call, so lines from different threads do not mix.
  std::fputs(line.c_str(), stderr);
}

inline void log_warn(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_line("WARN", target, message, fields);
}

inline void log_debug(std::string_view, std::string_view, std::initializer_list<LogField> = {}) {}

}  // namespace vostel::agent::rtc
