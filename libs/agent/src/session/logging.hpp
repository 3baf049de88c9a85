/*
 * Accepts log events at four levels, each with two text arguments and optional fields holding text
 * or an unsigned number, and drops them: the bodies are empty, so a call only evaluates its
 * arguments.
 */
#pragma once
// Log events of the session modules.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vostel::agent::session::slog {

using Value = std::variant<std::string, std::uint64_t>;
using Fields = std::initializer_list<std::pair<std::string_view, Value>>;

inline void info(std::string_view, std::string_view, Fields = {}) {}
inline void warn(std::string_view, std::string_view, Fields = {}) {}
inline void debug(std::string_view, std::string_view, Fields = {}) {}
inline void trace(std::string_view, std::string_view, Fields = {}) {}

}  // namespace vostel::agent::session::slog
