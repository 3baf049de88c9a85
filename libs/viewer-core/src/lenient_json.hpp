#pragma once
// Lenient reading of the device's messages: a missing key, or a lookup in something that is not an
// object, reads as null; typed reads fall back instead of failing.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vostel::viewer_core::detail {

inline const nlohmann::json& field(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

inline std::optional<std::string> text_opt(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

inline std::string text_or(const nlohmann::json& v, std::string fallback = {}) {
  return v.is_string() ? v.get<std::string>() : std::move(fallback);
}

// Only the JSON literal true counts.
inline bool is_true(const nlohmann::json& v) { return v.is_boolean() && v.get<bool>(); }

}  // namespace vostel::viewer_core::detail
