#pragma once
// The parts of a ws:// or wss:// address that the connection needs.

#include <cstdint>
#include <string>
#include <string_view>

#include "vostel/runtime/error.hpp"

namespace vostel::signaling {

struct WsUrl {
  bool tls = false;
  std::string host;         // without the brackets of an IPv6 literal
  std::uint16_t port = 0;   // the URL's own, else 80 / 443
  std::string host_header;  // the authority without user information
  std::string target;       // path and query, "/" at least
};

Result<WsUrl> parse_ws_url(std::string_view url);

// The address as it may appear in a log line: no user information, no query, no fragment.
std::string redact_url(std::string_view url);

}  // namespace vostel::signaling
