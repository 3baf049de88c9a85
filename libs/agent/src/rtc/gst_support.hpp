#pragma once
// Small GStreamer helpers shared by the webrtcbin adapter's files.

#include <gst/gst.h>

#include <string>
#include <vector>

#include "vostel/agent/rtc/peer.hpp"

namespace vostel::agent::rtc {

// gst_init once per process.
void gst_support_init();

// The pipeline's bus keeps every message nobody pops; drop them (errors go to the log).
void drop_bus_messages(GstElement* pipeline);

// UPnP off (its discovery multicasts on every interface whatever the address list says),
// keepalive checks on (else a vanished peer is never noticed), and the local addresses to
// gather from when given.
void configure_ice_agent(GstElement* webrtcbin, const std::vector<std::string>& local_addresses);

// A get-stats reply in the W3C model.
StatsReport read_stats(const GstStructure* reply);

}  // namespace vostel::agent::rtc
