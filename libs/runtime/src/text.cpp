/*
 * Helpers that trim text and make it printable or fit for a URL. Trimming decodes UTF-8 so that it
 * recognises Unicode white space, while the quoting and encoding functions work byte by byte. The
 * small append functions hold the escape format that other code shares.
 */
#include "vostel/runtime/text.hpp"

#include "vostel/runtime/utf8.hpp"

#include <cstdio>
#include <system_error>

namespace vostel::text {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns the byte length of the white space at `i`, or 0 at the end, for another character or for
// malformed UTF-8.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const utf8::Step st = utf8::next(s, i);
  return st.valid && is_white_space(st.cp) ? st.len : 0;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t w = white_space_at(s, start);
    if (w == 0) break;
    start += w;
  }
  // The end is found going forwards: stepping back over UTF-8 could land inside a character.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    const std::size_t w = white_space_at(s, i);
    if (w > 0) {
      i += w;
    } else {
      i += utf8::lead_length(s, i);
      // Moves only past non-space characters, so inner spaces stay and trailing ones fall off: " a
      // b " gives start 1, end 4. If all is white space, `end` stays at `start` and the result is
      // empty.
      end = i;
    }
  }
  return s.substr(start, end - start);
}

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

void append_code_escape(std::string& out, unsigned code) {
  // The longest 32-bit code takes 13 bytes with its terminator, so the buffer cannot truncate it.
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", code);
  out += buf;
}

void append_visible_byte(std::string& out, unsigned char c) {
  if (c < 0x20 || c == 0x7F) append_code_escape(out, c);
  else out += static_cast<char>(c);
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default: append_visible_byte(out, c);
    }
  }
  out += '"';
  return out;
}

// Multi-byte characters are encoded one byte at a time, so U+00E9 becomes %C3%A9; a space becomes
// %20.
std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace vostel::text
