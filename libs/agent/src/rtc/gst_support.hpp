#pragma once
// Small GStreamer helpers shared by the webrtcbin adapter's files.

#include <gst/gst.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/agent/rtc/peer.hpp"

namespace vostel::agent::rtc {

template <class Fn>
GCallback gcb(Fn* fn) {
  return reinterpret_cast<GCallback>(fn);
}

// gst_init once per process.
void gst_support_init();

// The pipeline's bus keeps every message nobody pops; drop them (errors go to the log).
// `on_error` is told the element that posted each error, on the posting thread.
void drop_bus_messages(GstElement* pipeline, std::function<void(GstObject* source)> on_error = {});

// UPnP off (its discovery multicasts on every interface whatever the address list says),
// keepalive checks on (else a vanished peer is never noticed), and the local addresses to
// gather from when given.
void configure_ice_agent(GstElement* webrtcbin, const std::vector<std::string>& local_addresses);

// The STUN server (webrtcbin takes one) and the TURN servers, credentials percent-encoded
// into their URLs.
void configure_ice_servers(GstElement* webrtcbin, const std::vector<IceServerConfig>& servers);

// Calls `fn` for every element inside `bin`, at any depth, made by the factory of that name.
void for_each_element_of(GstElement* bin, std::string_view factory, const std::function<void(GstElement*)>& fn);

// A get-stats reply in the W3C model.
StatsReport read_stats(const GstStructure* reply);

}  // namespace vostel::agent::rtc
