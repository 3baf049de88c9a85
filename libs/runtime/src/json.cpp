/*
 * Reads and writes JSON text, and builds the error messages for values of the wrong kind. Reading
 * rests on Text, a cursor over a string view: peek() shows the next significant byte, and the
 * other methods consume a token from there or fail with a line and column. A recursive walker
 * drives those methods both to build a value and to skip one, so skipped text meets the same
 * grammar as parsed text. raw_member and repeated_keys drive the cursor themselves to find things
 * a built value no longer shows. Writing is a separate recursion over the finished value that
 * appends compact text to one string.
 */
#include "vostel/runtime/json.hpp"

#include "vostel/runtime/text.hpp"
#include "vostel/runtime/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

namespace vostel::json {
namespace {

// The value's shortest digits and the position of the decimal point: value = 0.DIGITS * 10^point.
void shortest_digits(double v, std::string& digits, int& point) {
  // For 15.0 to_chars writes "1.5e+01", which gives the digits "15" and point 2, since 0.15 * 10^2
  // = 15. The sign is dropped here because layout() adds it. The value must be finite, as "inf"
  // has no exponent to find.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // from_chars accepts a leading minus but not a plus, so the plus that the scientific form writes
  // has to be stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  digits.clear();
  for (char c : mant)
    if (c != '.') digits += c;
  // The scientific form has one digit before its point, while 0.DIGITS has none, hence one more
  // power of ten.
  point = exp + 1;
}

// Layout of the shortest form: plain decimal for moderate exponents, else "de[-]x".
std::string layout(bool negative, const std::string& d, int kk) {
  std::string out;
  if (negative) out += '-';
  const int n = static_cast<int>(d.size());
  const int k = kk - n;
  // The digits end at or before the decimal point, so zeros fill the gap and ".0" marks the number
  // as a float. 1e15 has one digit and kk 16, giving fifteen zeros; 1e16 has kk 17 and falls
  // through to the exponent form.
  if (0 <= k && kk <= 16) {
    out += d;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: "1525" with kk 2 becomes "15.25".
    out.append(d, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(d, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.00001 has the digit "1" and kk -4, so four zeros follow "0.". At 0.000001 kk is -5 and the
    // exponent form takes over.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else {
    // One digit goes before the point, so the exponent is kk - 1: "15" with kk -6 becomes
    // "1.5e-7". A single digit gets no point, as in "1e16".
    out += d[0];
    if (n > 1) {
      out += '.';
      out.append(d, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Appends s as a quoted JSON string. Well-formed UTF-8 is copied unescaped and malformed bytes are
// replaced, so the output is well-formed UTF-8 whatever bytes s holds.
void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c >= 0x80) {
      const utf8::Step st = utf8::next(s, i);
      if (!st.valid) {
        out += "\xEF\xBF\xBD";  // one per byte, not per maximal subpart as utf8::lossy
        ++i;
      } else {
        out.append(s.data() + i, st.len);
        i += st.len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// A template because Json and OrderedJson are distinct types with the same interface. Members come
// out in the order the object's own container yields them. The recursion goes as deep as the value
// is nested, with no limit of its own.
template <class J>
void write_value(std::string& out, const J& j) {
  using nlohmann::detail::value_t;
  // Large enough for either 64-bit integer type, whose longest decimal form is 20 characters
  // including the sign.
  char buf[32];
  switch (j.type()) {
    case value_t::null:
    case value_t::discarded: out += "null"; return;
    case value_t::boolean: out += j.template get<bool>() ? "true" : "false"; return;
    case value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, j.template get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, j.template get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case value_t::number_float: {
      double d = j.template get<double>();
      // JSON has no spelling for NaN or the infinities. The check must come before number_text(),
      // which would return "NaN" or "inf" and make the output invalid.
      if (!std::isfinite(d)) out += "null";
      else out += number_text(d);
      return;
    }
    case value_t::string: write_string(out, j.template get_ref<const std::string&>()); return;
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        write_string(out, k);
        out += ':';
        write_value(out, v);
      }
      out += '}';
      return;
    }
    // JSON has no binary type, so the bytes are written as an array of numbers from 0 to 255.
    case value_t::binary: {
      out += '[';
      bool first = true;
      for (auto b : j.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out += ']';
      return;
    }
  }
}

// Takes an int so that the -1 used for the end of the text can be passed in and is simply not a
// digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The EOF messages depend on what was being read when the text ran out. This one also covers a
// literal or a number that is cut short.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingChars = "trailing characters";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kBadCodePoint = "invalid unicode code point";

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Negative zero compares equal to zero, so its sign has to come from signbit.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string digits;
  int point = 0;
  shortest_digits(v, digits, point);
  return layout(std::signbit(v), digits, point);
}

// Goes through the float's shortest decimal form so that the double shows the digits the float
// stands for: 0.1f becomes 0.1, where a plain widening would give 0.10000000149011612. A value
// that is not finite becomes null.
Json f32(float v) {
  if (!std::isfinite(v)) return Json();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return Json(d);
}

std::string write(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string write(const OrderedJson& value) {
  std::string out;
  write_value(out, value);
  return out;
}

Result<Json> parse(std::string_view text) {
  Text t(text);
  Json j;
  if (auto st = t.value(j); !st) return std::unexpected(st.error());
  // The text must hold exactly one value. Without this, "1 2" would parse as 1.
  if (auto st = t.finish(); !st) return std::unexpected(st.error());
  return j;
}

Status check_command_size(std::size_t bytes) {
  if (bytes <= max_command_bytes) return {};
  return fail("la orden de " + std::to_string(bytes) + " bytes supera el máximo de " + std::to_string(max_command_bytes));
}

Result<Json> parse_command(std::string_view text) {
  // The size is checked first, so an oversized command is refused before any of it is parsed.
  if (auto size = check_command_size(text.size()); !size) return std::unexpected(size.error());
  return parse(text);
}

// Follows the path through nested objects and returns the last member's value exactly as written,
// as a view into text that is valid no longer than text's own storage. An empty path, a missing
// key, a step that is not an object, or malformed text inside a searched object gives nullopt.
// Text after that object's closing brace is not examined.
std::optional<std::string_view> raw_member(std::string_view text, std::initializer_list<std::string_view> path) {
  std::optional<std::string_view> current;
  std::string_view in = text;
  for (std::string_view want : path) {
    Text t(in);
    if (t.peek() != '{' || !t.enter()) return std::nullopt;
    // A match from the outer level must not pass for a match at this one.
    current.reset();
    bool first = true;
    std::string key;
    for (;;) {
      auto more = t.next_key(first, key);
      if (!more) return std::nullopt;
      if (!*more) break;
      if (!t.colon()) return std::nullopt;
      // Called for its side effect: it moves past white space, so that the recorded offset is the
      // value's first byte.
      t.peek();
      const std::size_t from = t.offset();
      if (!t.skip()) return std::nullopt;
      // The scan goes on after a match, so the last of several equal keys wins, as it does in
      // parse(): {"a":1,"a":2} with the path "a" gives "2".
      if (key == want) current = in.substr(from, t.offset() - from);
    }
    if (!current) return std::nullopt;
    in = *current;
  }
  return current;
}

std::vector<std::string> repeated_keys(std::string_view text) {
  std::vector<std::string> repeated;
  Text t(text);
  if (t.peek() != '{' || !t.enter()) return repeated;
  std::set<std::string> seen;
  bool first = true;
  std::string key;
  for (;;) {
    auto more = t.next_key(first, key);
    // Malformed text ends the scan without an error, and the repetitions found up to there are
    // returned.
    if (!more || !*more || !t.colon() || !t.skip()) break;
    if (seen.insert(key).second) {
      continue;
    } else if (std::find(repeated.begin(), repeated.end(), key) == repeated.end()) {
      repeated.push_back(key);
    }
  }
  return repeated;
}

// ---------------------------------------------------------------------------------------------

std::string unexpected(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: return "floating point `" + number_text(n.f) + "`";
  }
  return {};
}

std::string unexpected(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return "null";
    case Json::value_t::boolean: return j.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Going through number_of() gives a stored number the same wording as one read straight from
    // text.
    case Json::value_t::number_float: return unexpected(detail::number_of(j));
    case Json::value_t::string: return "string " + text::debug_quoted(j.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
  }
  return {};
}

Error invalid_type(std::string_view unexp, std::string_view expected) {
  std::string m = "invalid type: ";
  m += unexp;
  m += ", expected ";
  m += expected;
  return Error(std::move(m));
}
Error invalid_type(const Json& found, std::string_view expected) { return invalid_type(unexpected(found), expected); }

Error invalid_value(std::string_view unexp, std::string_view expected) {
  std::string m = "invalid value: ";
  m += unexp;
  m += ", expected ";
  m += expected;
  return Error(std::move(m));
}
Error invalid_value(const Json& found, std::string_view expected) { return invalid_value(unexpected(found), expected); }

Error invalid_length(std::size_t length, std::string_view expected) {
  std::string m = "invalid length " + std::to_string(length) + ", expected ";
  m += expected;
  return Error(std::move(m));
}

Error missing_field(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }
Error duplicate_field(std::string_view name) { return Error("duplicate field `" + std::string(name) + "`"); }

// The wording follows the number of variants: two read "expected `a` or `b`", three or more read
// "expected one of `a`, `b`, `c`".
Error unknown_variant(std::string_view found, std::initializer_list<std::string_view> variants) {
  std::string m = "unknown variant `" + std::string(found) + "`, ";
  if (variants.size() == 0) return Error(m + "there are no variants");
  m += "expected ";
  if (variants.size() == 1) {
    m += "`" + std::string(*variants.begin()) + "`";
  } else if (variants.size() == 2) {
    m += "`" + std::string(variants.begin()[0]) + "` or `" + std::string(variants.begin()[1]) + "`";
  } else {
    m += "one of ";
    bool first = true;
    for (auto v : variants) {
      if (!first) m += ", ";
      first = false;
      m += "`" + std::string(v) + "`";
    }
  }
  return Error(std::move(m));
}

Number detail::number_of(const Json& j) {
  Number n;
  // This test comes first because nlohmann's is_number_integer() is true for unsigned values as
  // well.
  if (j.is_number_unsigned()) {
    n.kind = Number::Kind::Unsigned;
    n.u = j.get<std::uint64_t>();
  } else if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    // A non-negative value is reported as Unsigned however it was stored, which matches
    // Text::number(). Signed therefore means a negative number here. The caller must pass a
    // number, since anything else reaches the floating point branch.
    if (v >= 0) {
      n.kind = Number::Kind::Unsigned;
      n.u = static_cast<std::uint64_t>(v);
    } else {
      n.kind = Number::Kind::Signed;
      n.i = v;
    }
  } else {
    n.kind = Number::Kind::Float;
    n.f = j.get<double>();
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// Text

Error Text::at(std::string_view message, std::size_t index) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  std::string m(message);
  m += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return Error(std::move(m));
}

// error() suits a byte already consumed, since i_ is then just past it. peek_error() suits a byte
// only looked at, so it counts one further, stopping at the end of the text. Either way the column
// names the offending byte.
Error Text::error(std::string_view message) const { return at(message, i_); }
Error Text::peek_error(std::string_view message) const { return at(message, std::min(s_.size(), i_ + 1)); }

// Marks an error made without a position. place() clears the mark and adds the position.
std::unexpected<Error> Text::unplaced(Error e) {
  unplaced_ = true;
  return std::unexpected(std::move(e));
}

Error Text::place(const Error& e) {
  // The position is wherever the cursor stands now, so this has to run before the cursor moves on.
  unplaced_ = false;
  return error(e.message());
}

// Skips white space for good but leaves the byte it returns unconsumed; -1 means the end. The cast
// to unsigned char keeps a 0xFF byte from looking like that end mark.
int Text::peek() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++i_;
  }
  return -1;
}

Status Text::null_value() {
  // The caller has already seen the 'n', so it is passed unchecked. "nul" then fails as cut short
  // and "nulx" as a wrong identifier.
  ++i_;
  for (char want : std::string_view("ull")) {
    if (i_ >= s_.size()) return fail(error(kEofValue));
    if (s_[i_++] != want) return fail(error(kExpectedIdent));
  }
  return {};
}

Result<bool> Text::boolean() {
  // Anything but 't' is taken as the start of "false", so the caller must have seen a 't' or an
  // 'f'.
  bool value = s_[i_] == 't';
  ++i_;
  for (char want : std::string_view(value ? "rue" : "alse")) {
    if (i_ >= s_.size()) return fail(error(kEofValue));
    if (s_[i_++] != want) return fail(error(kExpectedIdent));
  }
  return value;
}

// Checks the JSON grammar byte by byte first and converts the accepted span afterwards, because
// from_chars alone would let through forms JSON forbids, such as "01" or "1.". The cursor must be
// on the number's first byte.
Result<Number> Text::number() {
  const std::size_t start = i_;
  const std::size_t n = s_.size();
  bool negative = false;
  if (s_[i_] == '-') {
    negative = true;
    ++i_;
  }
  // Unlike peek(), this does not skip white space, which would let "1 2" run together as one
  // number.
  auto peek_byte = [&]() -> int { return i_ < n ? static_cast<unsigned char>(s_[i_]) : -1; };
  if (i_ >= n) return fail(error(kEofValue));
  int c = static_cast<unsigned char>(s_[i_++]);
  const std::size_t int_start = i_ - 1;
  if (c == '0') {
    if (is_digit(peek_byte())) return fail(peek_error(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_byte())) ++i_;
  } else {
    return fail(error(kInvalidNumber));
  }
  const std::size_t int_end = i_;
  bool is_float = false;
  std::size_t frac_start = 0;
  if (peek_byte() == '.') {
    ++i_;
    frac_start = i_;
    if (!is_digit(peek_byte())) return fail(peek_error(i_ < n ? kInvalidNumber : kEofValue));
    while (is_digit(peek_byte())) ++i_;
    is_float = true;
  }
  long long exp_value = 0;
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    ++i_;
    bool exp_negative = false;
    if (peek_byte() == '+' || peek_byte() == '-') exp_negative = s_[i_++] == '-';
    if (i_ >= n) return fail(error(kEofValue));
    if (!is_digit(static_cast<unsigned char>(s_[i_++]))) return fail(error(kInvalidNumber));
    exp_value = s_[i_ - 1] - '0';
    while (is_digit(peek_byte())) {
      // The exponent stops growing once it reaches 100000, so a long run of digits cannot overflow
      // it, while the cursor still passes them. It serves only to tell overflow from underflow
      // below; the value itself is converted from the text.
      if (exp_value < 100000) exp_value = exp_value * 10 + (s_[i_] - '0');
      ++i_;
    }
    if (exp_negative) exp_value = -exp_value;
    is_float = true;
  }

  Number out;
  if (!is_float) {
    std::uint64_t mag = 0;
    auto r = std::from_chars(s_.data() + int_start, s_.data() + int_end, mag);
    // An integer too large for 64 bits is not an error but falls through to Float:
    // 18446744073709551616 becomes about 1.8446744073709552e19.
    if (r.ec == std::errc()) {
      if (!negative) {
        out.kind = Number::Kind::Unsigned;
        out.u = mag;
        return out;
      }
      // "-0" is left to the Float path, where it keeps its sign. The limit 2^63 is included
      // because it is the magnitude of the smallest int64. The unsigned subtraction wraps, so 5
      // becomes 2^64 - 5, which converts to -5 without negating a signed value.
      if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
        out.kind = Number::Kind::Signed;
        out.i = static_cast<std::int64_t>(0 - mag);
        return out;
      }
    }
  }
  out.kind = Number::Kind::Float;
  double d = 0;
  auto r = std::from_chars(s_.data() + start, s_.data() + i_, d);
  // from_chars reports both a too large and a too small number this way and leaves d unchanged.
  if (r.ec == std::errc::result_out_of_range) {
    // Tell an overflow from an underflow by the decimal exponent of the first significant digit.
    long long magnitude = exp_value;
    std::size_t k = int_start;
    while (k < int_end && s_[k] == '0') ++k;
    if (k < int_end) {
      // Counts the integer digits after leading zeros: 1e400 gives 400 + 1 = 401 and is refused,
      // while 1e-400 gives -399 and becomes zero.
      magnitude += static_cast<long long>(int_end - k);
    } else if (frac_start) {
      std::size_t z = frac_start;
      while (z < n && s_[z] == '0') ++z;
      // With no significant integer digit, each zero after the point lowers the magnitude:
      // 0.001e-400 gives -400 - 2 = -402.
      magnitude -= static_cast<long long>(z - frac_start);
    }
    if (magnitude > 0) return fail(error("number out of range"));
    // Underflow is accepted as a zero that keeps the number's sign.
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || !std::isfinite(d)) {
    return fail(error("number out of range"));
  }
  out.f = d;
  return out;
}

// Decodes the string whose opening quote is under the cursor and stops just past the closing one.
// On failure out holds whatever was decoded up to there.
Status Text::string(std::string& out) {
  out.clear();
  ++i_;
  const std::size_t n = s_.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
  auto hex4 = [&](std::uint32_t& v) -> Status {
    if (n - i_ < 4) {
      // Moving to the end places the error where the text ran out.
      i_ = n;
      return fail(error(kEofString));
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char h = p[i_ + k];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= h - '0';
      else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
      else {
        i_ += 4;
        return fail(error(kInvalidEscape));
      }
    }
    i_ += 4;
    return {};
  };
  for (;;) {
    // Plain characters are gathered into a run and appended at once. The run ends at a quote, a
    // backslash, a control byte or the end of the text.
    std::size_t run = i_;
    while (run < n && p[run] != '"' && p[run] != '\\' && p[run] >= 0x20) {
      if (p[run] < 0x80) {
        ++run;
        continue;
      }
      const utf8::Step st = utf8::next(s_, run);
      if (!st.valid) {
        // Stops just past the first byte of the bad sequence, so the reported column points at
        // that byte.
        i_ = run + 1;
        return fail(error(kBadCodePoint));
      }
      run += st.len;
    }
    out.append(s_.data() + i_, run - i_);
    i_ = run;
    if (i_ >= n) return fail(error(kEofString));
    unsigned char c = p[i_++];
    if (c == '"') return {};
    if (c < 0x20) return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    // Escape.
    if (i_ >= n) return fail(error(kEofString));
    unsigned char e = p[i_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (auto st = hex4(cp); !st) return st;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error(kLoneSurrogate));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ >= n) return fail(error(kEofString));
          if (p[i_] != '\\') {
            ++i_;
            return fail(error("unexpected end of hex escape"));
          }
          ++i_;
          if (i_ >= n) return fail(error(kEofString));
          if (p[i_] != 'u') {
            ++i_;
            return fail(error("unexpected end of hex escape"));
          }
          ++i_;
          std::uint32_t low = 0;
          if (auto st = hex4(low); !st) return st;
          if (low < 0xDC00 || low > 0xDFFF) return fail(error(kLoneSurrogate));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, cp);
        break;
      }
      default: return fail(error(kInvalidEscape));
    }
  }
}

// Reads the value that is there in order to name it in the message, so a syntax error inside a
// scalar is reported instead of the type mismatch. Scalars are consumed; an array or object is
// named from its opening bracket and left unread.
Error Text::invalid_type(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case -1: return peek_error(kEofValue);
    case 'n': {
      if (auto st = null_value(); !st) return st.error();
      found = "null";
      break;
    }
    case 't':
    case 'f': {
      auto b = boolean();
      if (!b) return b.error();
      found = *b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      std::string s;
      if (auto st = string(s); !st) return st.error();
      found = "string " + text::debug_quoted(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        auto num = number();
        if (!num) return num.error();
        found = unexpected(*num);
        break;
      }
      return peek_error(kExpectedValue);
  }
  return error(json::invalid_type(found, expected).message());
}

// Consumes the bracket or brace the caller has peeked and takes one level from the nesting
// allowance, which end_array() or end_object() gives back. This is what bounds the recursion of
// any().
Status Text::enter() {
  if (depth_left_ == 0) return fail(peek_error("recursion limit exceeded"));
  --depth_left_;
  ++i_;
  return {};
}

// Returns true with the key decoded and false at the closing brace, which stays unconsumed for
// end_object(). The caller starts with first set to true and must read the colon and the value
// before calling again.
Result<bool> Text::next_key(bool& first, std::string& key) {
  int c = peek();
  if (c == '}') return false;
  if (c == -1) return fail(peek_error(kEofObject));
  if (!first) {
    if (c != ',') return fail(peek_error("expected `,` or `}`"));
    ++i_;
    c = peek();
  }
  first = false;
  if (c == '"') {
    if (auto st = string(key); !st) return std::unexpected(st.error());
    return true;
  }
  // Reached after a comma, since a brace seen before one has already returned false: {"a":1,}
  // fails here.
  if (c == '}') return fail(peek_error(kTrailingComma));
  if (c == -1) return fail(peek_error(kEofValue));
  return fail(peek_error("key must be a string"));
}

Status Text::colon() {
  int c = peek();
  if (c == ':') {
    ++i_;
    return {};
  }
  if (c == -1) return fail(peek_error(kEofObject));
  return fail(peek_error("expected `:`"));
}

// Works like next_key(): false leaves the bracket for end_array(), and true leaves the cursor on
// the element's first byte, which the caller must then consume.
Result<bool> Text::next_element(bool& first) {
  int c = peek();
  if (c == ']') return false;
  if (c == -1) return fail(peek_error(kEofList));
  if (!first) {
    if (c != ',') return fail(peek_error("expected `,` or `]`"));
    ++i_;
    c = peek();
  }
  first = false;
  if (c == ']') return fail(peek_error(kTrailingComma));
  if (c == -1) return fail(peek_error(kEofValue));
  return true;
}

Status Text::end_array() {
  int c = peek();
  if (c == ']') {
    ++i_;
    ++depth_left_;
    return {};
  }
  // Not reached once next_element() has returned false. A caller that stops earlier gets "trailing
  // comma" for ",]" and "trailing characters" when another element follows.
  if (c == ',') {
    ++i_;
    return fail(peek() == ']' ? peek_error(kTrailingComma) : peek_error(kTrailingChars));
  }
  if (c == -1) return fail(peek_error(kEofList));
  return fail(peek_error(kTrailingChars));
}

Status Text::end_object() {
  int c = peek();
  if (c == '}') {
    ++i_;
    ++depth_left_;
    return {};
  }
  // Unlike end_array(), this does not look past the comma, so a further member is also reported as
  // a trailing comma.
  if (c == ',') return fail(peek_error(kTrailingComma));
  if (c == -1) return fail(peek_error(kEofObject));
  return fail(peek_error(kTrailingChars));
}

namespace {

// One value, built into *out unless out is null.
Status any(Text& t, Json* out, std::string& scratch) {
  // The recursion passes scratch down so that skipped strings share one buffer. When a value fails
  // partway, *out may already hold part of it.
  int c = t.peek();
  switch (c) {
    case -1: return fail(t.peek_error(kEofValue));
    case 'n':
      if (out) *out = nullptr;
      return t.null_value();
    case 't':
    case 'f': {
      auto b = t.boolean();
      if (!b) return fail(b.error());
      if (out) *out = *b;
      return {};
    }
    case '"': {
      if (!out) return t.string(scratch);
      std::string s;
      if (auto st = t.string(s); !st) return st;
      *out = std::move(s);
      return {};
    }
    case '[': {
      if (auto st = t.enter(); !st) return st;
      if (out) *out = Json::array();
      bool first = true;
      for (;;) {
        auto more = t.next_element(first);
        if (!more) return fail(more.error());
        if (!*more) break;
        Json* slot = nullptr;
        if (out) {
          out->push_back(Json());
          // The pointer holds until the next push_back, which may move the elements. It is used
          // just for the call below.
          slot = &out->back();
        }
        if (auto st = any(t, slot, scratch); !st) return st;
      }
      return t.end_array();
    }
    case '{': {
      if (auto st = t.enter(); !st) return st;
      if (out) *out = Json::object();
      bool first = true;
      std::string key;
      for (;;) {
        auto more = t.next_key(first, key);
        if (!more) return fail(more.error());
        if (!*more) break;
        if (auto st = t.colon(); !st) return st;
        Json* slot = nullptr;
        if (out) {
          // A repeated key yields the existing slot, which is reset so that the later value
          // replaces the earlier one entirely.
          slot = &(*out)[key];
          *slot = Json();
        }
        if (auto st = any(t, slot, scratch); !st) return st;
      }
      return t.end_object();
    }
    default:
      if (c == '-' || is_digit(c)) {
        auto num = t.number();
        if (!num) return fail(num.error());
        if (out) {
          switch (num->kind) {
            // The kind is kept in the built value, so integers are not turned into doubles.
            case Number::Kind::Unsigned: *out = num->u; break;
            case Number::Kind::Signed: *out = num->i; break;
            case Number::Kind::Float: *out = num->f; break;
          }
        }
        return {};
      }
      return fail(t.peek_error(kExpectedValue));
  }
}

}  // namespace

// Moves past one value without building it, yet still fails on malformed content inside it.
Status Text::skip() {
  std::string scratch;
  return any(*this, nullptr, scratch);
}

Status Text::value(Json& out) {
  std::string scratch;
  return any(*this, &out, scratch);
}

Status Text::finish() {
  // White space may follow the last value, since peek() skips it; any other byte is an error.
  if (peek() != -1) return fail(peek_error(kTrailingChars));
  return {};
}

}  // namespace vostel::json
