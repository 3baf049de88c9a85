/*
 * Turns log events into single text lines and writes them to standard output or to an installed
 * sink. An event is first checked against the filter in the current configuration, then stamped,
 * formatted and written under one mutex, so lines from different threads do not mix. Filter and
 * colour form an immutable configuration that readers load atomically, while changes build a new
 * one under a second mutex. Text from callers is escaped on its way into the line, which keeps one
 * event on one line.
 */
#include "vostel/runtime/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "vostel/runtime/json.hpp"
#include "vostel/runtime/text.hpp"
#include "vostel/runtime/utf8.hpp"

namespace vostel::log {
namespace {

// Only `s` is folded to lower case, and only for ASCII, so the names compared against must be
// lower case. Empty or unknown text gives nullopt.
std::optional<LevelFilter> parse_level(std::string_view s) {
  auto is = [&](std::string_view name) {
    return s.size() == name.size() && std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
           });
  };
  if (is("off") || s == "0") return LevelFilter::Off;
  if (is("error") || s == "1") return LevelFilter::Error;
  if (is("warn") || s == "2") return LevelFilter::Warn;
  if (is("info") || s == "3") return LevelFilter::Info;
  if (is("debug") || s == "4") return LevelFilter::Debug;
  if (is("trace") || s == "5") return LevelFilter::Trace;
  return std::nullopt;
}

// Module paths: letters, digits, '_', '-', ':' and any non-ASCII letter.
bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == ':';
  });
}

// A bare level such as "warn" becomes a directive with an empty target, which is a prefix of every
// target and so acts as the default. Otherwise the first '=' splits the piece: "net=debug" gives
// target "net", while "net", "net=" and "a=b=info" are refused because no valid level follows the
// first '='.
std::optional<Directive> parse_directive(std::string_view piece) {
  if (auto level = parse_level(piece)) return Directive{std::string(), *level};
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view target = piece.substr(0, eq);
  auto level = parse_level(piece.substr(eq + 1));
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

bool is_c1(char32_t cp) { return cp >= 0x80 && cp < 0xA0; }

// Escapes what could break or fake a line: controls (C0, DEL, C1) and malformed UTF-8.
// With `field`, also '"' and '\\', since a field value may be quoted.
void append_escaped(std::string& out, std::string_view s, bool field) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const utf8::Step st = utf8::next(s, i);
      if (!st.valid) {  // each bad byte on its own
        out += "\\x";
        static constexpr char hex[] = "0123456789abcdef";
        out += hex[c >> 4];
        out += hex[c & 0xF];
        // Advances one byte rather than `st.len`, so the bytes after a bad one are examined again
        // and may still start a valid character. A lone 0xFF comes out as \xff.
        ++i;
        continue;
      }
      if (is_c1(st.cp)) {
        text::append_code_escape(out, st.cp);
      } else {
        out.append(s.data() + i, st.len);
      }
      i += st.len;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"':
        if (field) out += "\\\"";
        else out += '"';
        break;
      case '\\':
        if (field) out += "\\\\";
        else out += '\\';
        break;
      default: text::append_visible_byte(out, c);
    }
    ++i;
  }
}

// A text value is written bare when it cannot be taken for more than one value.
bool needs_quotes(std::string_view s) {
  // An empty value is written as "" so that the name is not left with nothing after its '='.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // Everything `append_escaped` would change must be caught in this loop, because `append_value`
    // copies a bare value without escaping it. Space and '=' are added since they separate fields
    // and names.
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '=' || c == '\\') return true;
    const utf8::Step st = utf8::next(s, i);
    if (!st.valid || is_c1(st.cp)) return true;
    i += st.len;
  }
  return false;
}

void append_value(std::string& out, const Field& f) {
  // A 64-bit integer takes at most 20 characters with its sign, so the results of `to_chars` below
  // are used without an error check.
  char buf[32];
  switch (f.kind()) {
    case Field::Kind::Text:
      if (needs_quotes(f.text())) {
        out += '"';
        append_escaped(out, f.text(), true);
        out += '"';
      } else {
        out += f.text();
      }
      return;
    case Field::Kind::Signed: {
      auto r = std::to_chars(buf, buf + sizeof buf, f.as_signed());
      out.append(buf, r.ptr);
      return;
    }
    case Field::Kind::Unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, f.as_unsigned());
      out.append(buf, r.ptr);
      return;
    }
    case Field::Kind::Float: out += json::number_text(f.as_float()); return;
    case Field::Kind::Bool: out += f.as_bool() ? "true" : "false"; return;
  }
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Names are padded on the left to five characters so that the targets after them line up.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

struct Config {
  Filter filter;
  bool color;
};

// Readers take the current configuration with one atomic load. Replaced configurations are
// kept until exit (they change only at start-up and in tests), so a reader never sees one freed.
struct State {
  std::mutex config_mutex;
  std::vector<std::unique_ptr<const Config>> configs;
  // The release store in `install` pairs with the acquire load in `current`, so a reader that sees
  // the pointer also sees the finished Config behind it.
  std::atomic<const Config*> config{nullptr};
  std::mutex out_mutex;  // one whole line at a time; guards sink and clock too
  Sink sink;
  Clock clock;

  // Gives `config` a value before anyone can call `current`, which dereferences it without a null
  // check. No lock is needed, as the static in `state` is constructed once.
  State() { install(Config{Filter::from_variable(default_filter), true}); }
  void install(Config c) {
    auto owned = std::make_unique<const Config>(std::move(c));
    config.store(owned.get(), std::memory_order_release);
    configs.push_back(std::move(owned));
  }
  const Config& current() const { return *config.load(std::memory_order_acquire); }
};

State& state() {
  static State s;
  return s;
}

// `write` may accept only part of the line, so the loop goes on from the first unwritten byte; a
// call interrupted by a signal is repeated.
void write_stdout(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing standard output
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Keeps an unset variable (nullopt) apart from one set to empty text, which
// `Filter::from_variable` treats differently.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

// A null argument keeps that half of the configuration. The lock spans both the read of the old
// value and the install, so a concurrent filter change and colour change cannot undo each other.
void update(const Filter* filter, const bool* color) {
  auto& s = state();
  std::lock_guard lock(s.config_mutex);
  const Config& old = s.current();
  s.install(Config{filter ? *filter : old.filter, color ? *color : old.color});
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day falls at the end, so
  // month lengths follow one formula. For z = 0: era 4, doe 135080, yoe 369, doy 306 and mp 10,
  // which gives 1970-01-01.
  z += 719468;
  // An era is 400 years, or 146097 days. Subtracting 146096 from a negative z makes the truncating
  // division round down, so `doe` is never negative.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0));
}

// Pads with zeros, so 7 at width 2 gives "07". Digits beyond `width` are dropped, and `width` must
// not exceed the 20 bytes of `buf`.
void append_digits(std::string& out, std::uint64_t v, int width) {
  char buf[20];
  for (int k = width - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

void append_stamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  // Division truncates towards zero, so times before 1970 leave negative remainders, here and for
  // `rest` below. One microsecond before the epoch becomes secs -1 and frac 999999, then day -1
  // and second 86399: 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  append_digits(out, static_cast<std::uint64_t>(std::clamp(y, 0, 9999)), 4);
  out += '-';
  append_digits(out, m, 2);
  out += '-';
  append_digits(out, d, 2);
  out += 'T';
  append_digits(out, static_cast<std::uint64_t>(rest / 3600), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(rest / 60 % 60), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(rest % 60), 2);
  out += '.';
  append_digits(out, static_cast<std::uint64_t>(frac), 6);
  out += 'Z';
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view piece = spec.substr(start, comma - start);
    start = comma + 1;
    // Empty pieces are skipped, so stray commas are harmless and an empty spec yields a filter
    // without directives, which enables nothing.
    if (piece.empty()) continue;
    auto d = parse_directive(piece);
    if (!d) return std::nullopt;
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& e) { return e.target == d->target; });
    // A repeated target keeps one directive with the last level given: "net=info,net=trace" leaves
    // net at trace.
    if (same != f.directives_.end()) same->level = d->level;
    else f.directives_.push_back(std::move(*d));
  }
  // Longest target first, because `enabled` stops at the first prefix that matches. The empty
  // target sorts last and applies only when no other does.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

// One bad piece discards the whole value in favour of the default. `default_filter` must itself
// parse, as its result is dereferenced unchecked.
Filter Filter::from_variable(std::optional<std::string_view> value) {
  if (value && utf8::valid(*value)) {
    if (auto f = parse(*value)) return std::move(*f);
  }
  return *parse(default_filter);
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    // The comparison needs both enums on one scale, with more severe levels numbered lower. The
    // first match decides even when it says no: with "info,net=error", a warning from "net::tcp"
    // is dropped.
    if (target.starts_with(d.target)) return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(d.level);
  }
  return false;
}

// Colour goes off for any non-empty valid UTF-8 value, even "0"; unset, empty or malformed values
// leave it on.
bool color_from_variable(std::optional<std::string_view> no_color) {
  return !(no_color && !no_color->empty() && utf8::valid(*no_color));
}

void init_from_env() {
  Filter filter = Filter::from_variable(env("VOSTEL_LOG"));
  bool color = color_from_variable(env("NO_COLOR"));
  update(&filter, &color);
}

void set_filter(std::string_view spec) {
  Filter filter = Filter::from_variable(spec);
  update(&filter, nullptr);
}

void set_color(bool on) { update(nullptr, &on); }

// Waits for a line in progress, so the old sink is not replaced while it runs. An empty sink sends
// lines back to standard output.
void set_sink(Sink sink) {
  auto& s = state();
  std::lock_guard lock(s.out_mutex);
  s.sink = std::move(sink);
}

void set_clock(Clock clock) {
  auto& s = state();
  std::lock_guard lock(s.out_mutex);
  s.clock = std::move(clock);
}

bool enabled(Level level, std::string_view target) { return state().current().filter.enabled(level, target); }

// Without colour a line reads "1970-01-01T00:00:00.000000Z  INFO net: started port=80" plus a
// newline. Each styled part is reset before the next begins, so no style reaches the message, the
// values or the following line.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, Fields fields, bool color) {
  std::string line;
  line.reserve(64 + target.size() + message.size() + fields.size() * 24);
  if (color) line += kDim;
  append_stamp(line, time);
  if (color) line += kReset;
  line += ' ';
  if (color) line += level_color(level);
  line += level_text(level);
  if (color) line += kReset;
  line += ' ';
  if (color) line += kDim;
  append_escaped(line, target, false);
  line += ':';
  if (color) line += kReset;
  line += ' ';
  append_escaped(line, message, false);
  for (const Field& f : fields) {
    line += ' ';
    if (color) line += kItalic;
    append_escaped(line, f.name(), false);
    if (color) {
      line += kReset;
      line += kDim;
    }
    line += '=';
    if (color) line += kReset;
    append_value(line, f);
  }
  line += '\n';
  return line;
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto& s = state();
  const Config& config = s.current();
  if (!config.filter.enabled(level, target)) return;
  // The clock is read under the lock, so stamps are taken in the order the lines are written. Sink
  // and clock run with this non-recursive mutex held and must not call `event`, `set_sink` or
  // `set_clock`.
  std::lock_guard lock(s.out_mutex);
  auto now = s.clock ? s.clock() : std::chrono::system_clock::now();
  std::string line = format_line(now, level, target, message, fields, config.color);
  if (s.sink) s.sink(line);
  else write_stdout(line);
}

}  // namespace vostel::log
