/*
 * Forwards the module's warnings and debug messages to the process logger, converting the owned
 * string pair to a logger field on the way.
 */
#include "rtc/rtc_log.hpp"

#include "vostel/runtime/log.hpp"

namespace vostel::agent::rtc {
namespace {

// The module's events carry at most one field.
void write(log::Level level, std::string_view target, std::string_view message, const RtcFields& fields) {
  // The empty case needs its own call because fields[0] does not exist there; the field's value is
  // passed as a view into fields.
  if (fields.empty()) log::event(level, target, message);
  else log::event(level, target, message, {log::Field(fields[0].first, std::string_view(fields[0].second))});
}

}  // namespace

void rtc_log_warn(std::string_view target, std::string_view message, const RtcFields& fields) {
  write(log::Level::Warn, target, message, fields);
}
void rtc_log_debug(std::string_view target, std::string_view message, const RtcFields& fields) {
  write(log::Level::Debug, target, message, fields);
}

}  // namespace vostel::agent::rtc
