#pragma once
// Log calls of the rtc module, routed to the process logger.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostel::agent::rtc {

using RtcFields = std::vector<std::pair<std::string, std::string>>;

void rtc_log_warn(std::string_view target, std::string_view message, const RtcFields& fields);
void rtc_log_debug(std::string_view target, std::string_view message, const RtcFields& fields);

}  // namespace vostel::agent::rtc
