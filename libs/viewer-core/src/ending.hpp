#pragma once
// Every way an attempt ends: what it does on the way out and the words it uses.

#include <cstdint>
#include <string>
#include <string_view>

namespace vostel::viewer_core::detail {

enum class Ending : std::uint8_t {
  Stopped,         // the user's stop, or its sender gone
  InvalidTarget,   // detail: the target as given
  RouteClosed,     // the central connection dropped the route
  ServerLost,      // detail: the signaling connection's reason
  ServerError,     // detail: the server's message; code: its code
  DeviceLeft,      // "peer_gone" or "session_close"
  Refused,         // detail: the device's refusal
  CodeUnusable,    // detail: why the one-time code's device cannot be used
  Rejected,        // the user rejected the device
  DeviceFatal,     // detail: the device's message
  ConnectionLost,  // detail: what the peer connection said
  NoAnswer,        // detail: the wait, as text
  NoOffer,         // detail: the wait, as text
  ChannelLost,     // detail: the channel's label
  Failed,          // detail: the error, as text; the error is the attempt's outcome
};

struct EndingRule {
  bool close_peer;    // close the peer connection first (when there is one)
  bool remove_route;  // take the route out of the central connection's table
  bool fails;         // the attempt's outcome is an error
};

EndingRule ending_rule(Ending ending);
// The motivo of the session's "fin" (or of its notice before reconnecting).
std::string ending_motivo(Ending ending, std::string_view detail);
// The error the attempt returns, for an ending whose rule fails.
std::string ending_error(Ending ending, std::string_view detail, std::string_view code);
std::string_view ending_name(Ending ending);

}  // namespace vostel::viewer_core::detail
