/*
 * Reads webrtcbin's two connection states, translates each into the session's enum through its
 * GLib nick, and merges the pair into the one state reported. An unknown value or nick becomes
 * Unspecified.
 */
#include "rtc/ice_state.hpp"

#include <string_view>

namespace vostel::agent::rtc {
namespace {

// webrtcbin numbers its states differently (failed before disconnected): go by name.
IceConnectionState map_state_nick(GType type, int state) {
  GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
  GEnumValue* value = g_enum_get_value(klass, state);
  std::string_view nick = value && value->value_nick ? value->value_nick : "";
  g_type_class_unref(klass);
  if (nick == "new") return IceConnectionState::New;
  // The peer connection says "connecting" where ICE says "checking"; both become Checking.
  if (nick == "connecting") return IceConnectionState::Checking;
  if (nick == "checking") return IceConnectionState::Checking;
  if (nick == "connected") return IceConnectionState::Connected;
  if (nick == "completed") return IceConnectionState::Completed;
  if (nick == "disconnected") return IceConnectionState::Disconnected;
  if (nick == "failed") return IceConnectionState::Failed;
  if (nick == "closed") return IceConnectionState::Closed;
  return IceConnectionState::Unspecified;
}

}  // namespace

// Compares numeric values, so it depends on the enumerators' order: whatever is declared after
// Completed counts as ended.
bool ended_state(IceConnectionState s) { return static_cast<int>(s) > static_cast<int>(IceConnectionState::Completed); }

IceConnectionState merged_state(IceConnectionState ice, IceConnectionState pc) {
  // ICE New with peer Connected gives Connected, and ICE Connected with peer Failed gives Failed;
  // ICE Failed with peer Connected stays Failed.
  if (ice == IceConnectionState::New || (ended_state(pc) && !ended_state(ice))) return pc;
  return ice;
}

IceConnectionState current_state(GstElement* webrtcbin) {
  GstWebRTCICEConnectionState ice{};
  GstWebRTCPeerConnectionState pc{};
  g_object_get(webrtcbin, "ice-connection-state", &ice, "connection-state", &pc, nullptr);
  return merged_state(map_state_nick(GST_TYPE_WEBRTC_ICE_CONNECTION_STATE, ice),
                      map_state_nick(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE, pc));
}

}  // namespace vostel::agent::rtc
