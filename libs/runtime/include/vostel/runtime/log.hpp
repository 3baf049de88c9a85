#pragma once
// The process-wide logger.
//
//   log::info("vostel_viewer_core", "ruta de la sesión", {{"via", via}, {"bytes", n}});
//
// One line per event on the standard output:
//   2026-01-02T03:04:05.123456Z  INFO vostel_viewer_core: ruta de la sesión via=relay bytes=5
// Targets are module paths as text ("vostel_signaling::client"). The filter comes from the
// variable VOSTEL_LOG (comma-separated "target=level" or bare-level directives; a directive's
// target matches every target that begins with it); colour is off when NO_COLOR is non-empty.
//
// Control characters in messages and field values are escaped, so outside text cannot forge a
// line. Never pass a secret (keys, seeds, tokens, passwords, TURN credentials, the user-info or
// query of a URL) as a message or field: the logger cannot tell.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostel::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One name=value pair of an event. Text values are referenced, not copied: build fields in the
// logging call itself.
class Field {
public:
  enum class Kind : std::uint8_t { Text, Signed, Unsigned, Float, Bool };

  Field(std::string_view name, std::string_view value) : name_(name), text_(value), kind_(Kind::Text) {}
  Field(std::string_view name, const char* value) : Field(name, std::string_view(value ? value : "")) {}
  Field(std::string_view name, const std::string& value) : Field(name, std::string_view(value)) {}
  Field(std::string_view name, bool value) : name_(name), b_(value), kind_(Kind::Bool) {}
  template <std::signed_integral T>
  Field(std::string_view name, T value) : name_(name), i_(value), kind_(Kind::Signed) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view name, T value) : name_(name), u_(value), kind_(Kind::Unsigned) {}
  template <std::floating_point T>
  Field(std::string_view name, T value) : name_(name), f_(static_cast<double>(value)), kind_(Kind::Float) {}

  std::string_view name() const { return name_; }
  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t as_signed() const { return i_; }
  std::uint64_t as_unsigned() const { return u_; }
  double as_float() const { return f_; }
  bool as_bool() const { return b_; }

private:
  std::string_view name_;
  std::string_view text_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  Kind kind_;
};

using Fields = std::initializer_list<Field>;

// Writes the event's line when the filter lets it through.
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, fields);
}

// Whether an event of this level and target would be written (cheap; for costly fields).
bool enabled(Level level, std::string_view target);

// ---------------------------------------------------------------------------------------------
// Filter

enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Directive {
  std::string target;  // empty for a bare level
  LevelFilter level;
  friend bool operator==(const Directive&, const Directive&) = default;
};

inline constexpr std::string_view default_filter = "vostel_viewer=info";

class Filter {
public:
  // Parses a directive list; none when any directive does not parse. Empty pieces are ignored,
  // so "" gives a filter that lets nothing through.
  static std::optional<Filter> parse(std::string_view spec);
  // The filter for the variable's value: absent, not UTF-8 or unparsable gives the default.
  static Filter from_variable(std::optional<std::string_view> value);

  bool enabled(Level level, std::string_view target) const;
  // Directives in matching order: longest target first; one per target (the last given wins).
  const std::vector<Directive>& directives() const { return directives_; }

private:
  std::vector<Directive> directives_;
};

// Colour for the value of NO_COLOR: off only when present, UTF-8 and non-empty.
bool color_from_variable(std::optional<std::string_view> no_color);

// Reads VOSTEL_LOG and NO_COLOR and installs them. Until called, the default filter and colour
// apply.
void init_from_env();

// ---------------------------------------------------------------------------------------------
// Formatting and test hooks

using Clock = std::function<std::chrono::system_clock::time_point()>;
using Sink = std::function<void(std::string_view line)>;

// The whole line of one event, ending in '\n'.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, Fields fields, bool color);

void set_filter(std::string_view spec);  // as if VOSTEL_LOG held spec
void set_color(bool on);
void set_sink(Sink sink);                // receives each whole line; empty: standard output
void set_clock(Clock clock);             // empty: the system clock

}  // namespace vostel::log
