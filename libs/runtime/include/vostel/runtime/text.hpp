#pragma once
// Small text helpers several libraries need in exactly one form.

#include <cstddef>
#include <string>
#include <string_view>

namespace vostel::text {

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Length in bytes of the white-space character encoded in UTF-8 at s[i], 0 if there is none.
std::size_t white_space_at(std::string_view s, std::size_t i);

// The text without leading and trailing white space.
std::string_view trim_white_space(std::string_view s);

// The system's text for an errno value.
std::string errno_text(int err);

// Appends a control byte or code point as \u{hex}, the form debug_quoted and the log use.
void append_code_escape(std::string& out, unsigned code);

// Appends the byte as it is, or escaped as above when it is a C0 control or DEL.
void append_visible_byte(std::string& out, unsigned char c);

// Quoted, with quotes, backslashes and control bytes escaped: what arrived, shown in a message.
std::string debug_quoted(std::string_view s);

// Every byte but ASCII letters, digits and "-._~" as %XX.
std::string percent_encode(std::string_view s);

}  // namespace vostel::text
