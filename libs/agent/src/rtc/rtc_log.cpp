#include "rtc/rtc_log.hpp"

namespace vostel::agent::rtc {

void rtc_log_warn(std::string_view, std::string_view, const RtcFields&) {}
void rtc_log_debug(std::string_view, std::string_view, const RtcFields&) {}

}  // namespace vostel::agent::rtc
