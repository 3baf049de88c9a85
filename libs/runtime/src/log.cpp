#include "vostel/runtime/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "vostel/runtime/json.hpp"

namespace vostel::log {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], 0 when malformed.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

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

std::optional<Directive> parse_directive(std::string_view piece) {
  if (auto level = parse_level(piece)) return Directive{std::string(), *level};
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view target = piece.substr(0, eq);
  auto level = parse_level(piece.substr(eq + 1));
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

// Escapes what could break or fake a line: controls (C0, DEL, C1) and malformed UTF-8.
// With `field`, also '"' and '\\', since a field value may be quoted.
void append_escaped(std::string& out, std::string_view s, bool field) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_length(s, i);
      if (n == 0) {
        out += "\\x";
        static constexpr char hex[] = "0123456789abcdef";
        out += hex[c >> 4];
        out += hex[c & 0xF];
        ++i;
        continue;
      }
      if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
        out += buf;
      } else {
        out.append(s.data() + i, n);
      }
      i += n;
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
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

// A text value is written bare when it cannot be taken for more than one value.
bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '=' || c == '\\') return true;
    std::size_t n = utf8_length(s, i);
    if (n == 0 || (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0)) return true;
    i += n;
  }
  return false;
}

void append_value(std::string& out, const Field& f) {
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

struct State {
  std::atomic<std::shared_ptr<const Config>> config{
      std::make_shared<const Config>(Config{Filter::from_variable(default_filter), true})};
  std::mutex out_mutex;  // one whole line at a time; guards sink and clock too
  Sink sink;
  Clock clock;
};

State& state() {
  static State s;
  return s;
}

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

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

void update(const Filter* filter, const bool* color) {
  auto& s = state();
  auto old = s.config.load();
  Config next{filter ? *filter : old->filter, color ? *color : old->color};
  s.config.store(std::make_shared<const Config>(std::move(next)));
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
    if (piece.empty()) continue;
    auto d = parse_directive(piece);
    if (!d) return std::nullopt;
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& e) { return e.target == d->target; });
    if (same != f.directives_.end()) same->level = d->level;
    else f.directives_.push_back(std::move(*d));
  }
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::from_variable(std::optional<std::string_view> value) {
  if (value && valid_utf8(*value)) {
    if (auto f = parse(*value)) return std::move(*f);
  }
  return *parse(default_filter);
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    if (target.starts_with(d.target)) return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(d.level);
  }
  return false;
}

bool color_from_variable(std::optional<std::string_view> no_color) {
  return !(no_color && !no_color->empty() && valid_utf8(*no_color));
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

bool enabled(Level level, std::string_view target) { return state().config.load()->filter.enabled(level, target); }

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, Fields fields, bool color) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros));

  std::string line;
  line.reserve(64 + target.size() + message.size() + fields.size() * 24);
  if (color) line += kDim;
  line += stamp;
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
  auto config = s.config.load();
  if (!config->filter.enabled(level, target)) return;
  std::lock_guard lock(s.out_mutex);
  auto now = s.clock ? s.clock() : std::chrono::system_clock::now();
  std::string line = format_line(now, level, target, message, fields, config->color);
  if (s.sink) s.sink(line);
  else write_stdout(line);
}

}  // namespace vostel::log
