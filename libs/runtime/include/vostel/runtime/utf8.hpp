#pragma once
// UTF-8 stepping, in the forms the libraries need. Well-formed means shortest form, no
// surrogates, at most U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace vostel::utf8 {

struct Step {
  char32_t cp;      // the code point, or U+FFFD when !valid
  std::size_t len;  // bytes consumed (the maximal invalid subpart when !valid)
  bool valid;
};

// The sequence at s[i], i < s.size(). A malformed one is consumed as Unicode's maximal subpart
// (what lossy() replaces as one U+FFFD); callers that treat each bad byte on its own (the JSON
// writer's U+FFFD, the log's \xNN) step a single byte when !valid instead.
inline Step next(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(i);
  if (b < 0x80) return {b, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {U'\uFFFD', 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {U'\uFFFD', k, false};
    const unsigned char c = at(i + k);
    if (c < lo || c > hi) return {U'\uFFFD', k, false};
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need + 1, true};
}

// Whether the whole text is well-formed.
bool valid(std::string_view s);

constexpr bool is_continuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

// The length the byte at s[i] announces as a lead byte, without looking further and cut at the
// end of s: 1 for ASCII, continuation bytes and C0/C1 alike, 4 for F0-FF. For walking text whose
// well-formed characters are all that matter, never landing inside one.
std::size_t lead_length(std::string_view s, std::size_t i);

// Appends the encoding of a code point (at most U+10FFFF; surrogates are not refused).
void append(std::string& out, char32_t cp);

// The bytes with every maximal invalid subpart replaced by one U+FFFD.
std::string lossy(std::string_view s);

// Where a piece of s that may run to `end` (cut at s.size()) ends without splitting a sequence:
// the last position in (floor, end] whose byte is not a continuation byte, looking back at most
// three bytes; `end` itself when it is s.size() or no such position is found.
std::size_t last_boundary(std::string_view s, std::size_t end, std::size_t floor);

}  // namespace vostel::utf8
