#pragma once
// Lenient reading of the device's messages: a missing key, or a lookup in something that is not an
// object, reads as null; typed reads fall back instead of failing. The field readers at the end
// give the same fallbacks to records read by the strict reader library.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vostel/runtime/error.hpp"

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

// A JSON integer (no fraction or exponent) that fits a signed 64-bit value.
inline std::optional<std::int64_t> as_i64(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// A JSON integer that is not negative; anything else reads as 0.
inline std::uint64_t count_or_zero(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return 0;
}

// --- field readers that never refuse (for json::field, with json::defaulted) -----------------------
namespace lenient {

// A text, else the fallback.
struct TextOr {
  std::string_view fallback;
  Result<std::string> operator()(const nlohmann::json& v) const { return text_or(v, std::string(fallback)); }
};
inline Result<std::optional<std::string>> text_if_any(const nlohmann::json& v) { return text_opt(v); }
inline Result<bool> only_true(const nlohmann::json& v) { return is_true(v); }
inline Result<std::optional<std::int64_t>> i64_if_any(const nlohmann::json& v) { return as_i64(v); }
inline Result<std::uint64_t> count(const nlohmann::json& v) { return count_or_zero(v); }
// The value as it is, whatever it is.
inline Result<nlohmann::json> any(const nlohmann::json& v) { return v; }

}  // namespace lenient

}  // namespace vostel::viewer_core::detail
