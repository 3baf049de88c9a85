/*
 * Validates, repairs, encodes and cuts UTF-8 text. Validation and repair walk the text with the
 * decoder `next`, while finding a length or a cut point looks only at lead and continuation bytes.
 */
#include "vostel/runtime/utf8.hpp"

#include <algorithm>

namespace vostel::utf8 {

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Step st = next(s, i);
    if (!st.valid) return false;
    i += st.len;
  }
  return true;
}

// `i` must be inside `s`. Continuation bytes count as 1 and a sequence cut off by the end is
// clamped, so a caller always advances and never passes the end.
std::size_t lead_length(std::string_view s, std::size_t i) {
  const unsigned c = static_cast<unsigned char>(s[i]);
  const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(n, s.size() - i);
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Step st = next(s, i);
    if (st.valid)
      out.append(s.substr(i, st.len));
    else
      append(out, U'\uFFFD');
    i += st.len;
  }
  return out;
}

// Moves a cut at `end` back to the start of the character it would split, staying above `floor`.
// In "a" plus U+20AC (four bytes), end 3 becomes 1. If three steps find no lead byte, `end` is
// returned unchanged.
std::size_t last_boundary(std::string_view s, std::size_t end, std::size_t floor) {
  end = std::min(end, s.size());
  if (end == s.size()) return end;
  std::size_t back = end;
  for (int i = 0; i < 3 && back > floor + 1 && is_continuation(s[back]); ++i) --back;
  return is_continuation(s[back]) ? end : back;
}

}  // namespace vostel::utf8
