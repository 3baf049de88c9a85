#pragma once
// The connection state reported to the session, from webrtcbin's ICE and peer-connection
// states.

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "vostel/agent/rtc/peer.hpp"

namespace vostel::agent::rtc {

// Disconnected, failed or closed.
bool ended_state(IceConnectionState s);

// webrtcbin 1.22 derives its ICE connection state from the media transceivers only: on a
// connection with data channels alone it stays "new" for good, and only the peer
// connection state follows the transport. The reported state is the ICE state, or the
// peer connection's where the ICE state says nothing or has not seen the end yet.
IceConnectionState merged_state(IceConnectionState ice, IceConnectionState pc);

// Both of webrtcbin's states, read now and merged.
IceConnectionState current_state(GstElement* webrtcbin);

}  // namespace vostel::agent::rtc
