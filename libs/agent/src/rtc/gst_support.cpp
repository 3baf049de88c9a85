#define GST_USE_UNSTABLE_API
#include "rtc/gst_support.hpp"
#include "rtc/rtc_log.hpp"
#include "vostel/runtime/callback_order.hpp"
#include "vostel/runtime/openssl.hpp"
#include "vostel/runtime/text.hpp"

#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <string_view>

namespace vostel::agent::rtc {

void gst_support_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    rt::init_openssl();  // before GStreamer's DTLS elements first use it
    gst_init(nullptr, nullptr);
  });
}

void drop_bus_messages(GstElement* pipeline, std::function<void(GstObject* source)> on_error) {
  using OnError = std::function<void(GstObject*)>;
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  auto* handler = new OnError(std::move(on_error));
  rt::callbacks_may_start(handler);
  // A sync handler that drops a message owns it: without the unref every message, and the
  // element it names, stays alive (this kept each connection's webrtcbin for good).
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer data) {
        rt::CallbackScope done(data);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
          GError* err = nullptr;
          gst_message_parse_error(message, &err, nullptr);
          rtc_log_warn("vostel_agent::rtc", "error de GStreamer", {{"error", err && err->message ? err->message : ""}});
          if (err) g_error_free(err);
          if (auto& on_error = *static_cast<OnError*>(data)) on_error(GST_MESSAGE_SRC(message));
        }
        gst_message_unref(message);
        return GST_BUS_DROP;
      },
      handler,
      [](gpointer data) {
        // The bus lets the handler go once no call of it can still run.
        rt::callbacks_stopped(data);
        delete static_cast<OnError*>(data);
      });
  gst_object_unref(bus);
}

namespace {

// The kernel's default UDP receive buffer (about 200 kB) is smaller than one 1080p key picture's
// burst: when the receiving thread is late, the datagrams behind it are dropped, and the
// data-channel messages among them wait out SCTP's retransmission back-off (tens of seconds at
// set-up). A larger buffer on the chosen pair's socket rides over such stalls; the kernel caps
// it at its own maximum and charges only what is queued.
constexpr int kReceiveBufferBytes = 4 << 20;

void on_selected_pair(NiceAgent* agent, guint stream_id, guint component_id, NiceCandidate*, NiceCandidate*, gpointer) {
  // A relayed pair has no socket of its own here (null), and keeps the default.
  GSocket* socket = nice_agent_get_selected_socket(agent, stream_id, component_id);
  if (!socket) return;
  int size = kReceiveBufferBytes;
  if (setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
    rtc_log_debug("vostel_agent::rtc", "no se pudo agrandar el búfer de recepción", {});
  g_object_unref(socket);
}

}  // namespace

void configure_ice_agent(GstElement* webrtcbin, const std::vector<std::string>& local_addresses) {
  GObject* ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  if (!ice) return;
  // UDP only: TCP candidates on every interface add nothing a loopback, LAN or TURN route needs.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
  NiceAgent* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, "ice-tcp", FALSE, nullptr);
    for (const auto& a : local_addresses) {
      NiceAddress addr;
      nice_address_init(&addr);
      if (nice_address_set_from_string(&addr, a.c_str())) nice_agent_add_local_address(agent, &addr);
    }
    g_signal_connect(agent, "new-selected-pair-full", gcb(&on_selected_pair), nullptr);
    g_object_unref(agent);
  }
  g_object_unref(ice);
}

namespace {

// "stun:host:port" -> "stun://host:port"; TURN URLs carry the percent-encoded credentials.
std::optional<std::string> gst_ice_url(std::string_view url, const IceServerConfig* creds) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (rest.empty()) return std::nullopt;
  std::string out = scheme + "://";
  if (creds) out += text::percent_encode(creds->username) + ":" + text::percent_encode(creds->credential) + "@";
  out += rest;
  return out;
}

}  // namespace

void configure_ice_servers(GstElement* webrtcbin, const std::vector<IceServerConfig>& servers) {
  bool have_stun = false;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (url.starts_with("stun:") || url.starts_with("stuns:")) {
        if (have_stun) continue;  // webrtcbin takes one STUN server
        if (auto u = gst_ice_url(url, nullptr)) {
          g_object_set(webrtcbin, "stun-server", u->c_str(), nullptr);
          have_stun = true;
        }
      } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
        if (auto u = gst_ice_url(url, &server)) {
          gboolean ok = FALSE;
          g_signal_emit_by_name(webrtcbin, "add-turn-server", u->c_str(), &ok);
        }
      }
    }
  }
}

void for_each_element_of(GstElement* bin, std::string_view factory, const std::function<void(GstElement*)>& fn) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* el = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(el);
    if (f && std::string_view(GST_OBJECT_NAME(f)) == factory) fn(el);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

namespace {

std::string get_string(const GstStructure* s, const char* field) {
  const gchar* v = gst_structure_get_string(s, field);
  return v ? v : "";
}

std::optional<double> get_double(const GstStructure* s, const char* field) {
  double d = 0;
  if (gst_structure_get_double(s, field, &d)) return d;
  return std::nullopt;
}

std::int64_t get_int(const GstStructure* s, const char* field) {
  const GValue* v = gst_structure_get_value(s, field);
  if (!v) return 0;
  GValue out = G_VALUE_INIT;
  g_value_init(&out, G_TYPE_INT64);
  std::int64_t r = 0;
  if (g_value_transform(v, &out)) r = g_value_get_int64(&out);
  g_value_unset(&out);
  return r;
}

}  // namespace

StatsReport read_stats(const GstStructure* reply) {
  StatsReport report;
  if (!reply) return report;
  std::vector<std::string> selected_pairs;
  int n = gst_structure_n_fields(reply);
  for (int i = 0; i < n; ++i) {
    const gchar* name = gst_structure_nth_field_name(reply, i);
    const GValue* v = gst_structure_get_value(reply, name);
    if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* s = gst_value_get_structure(v);
    GstWebRTCStatsType type{};
    if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
    StatsEntry e;
    e.id = get_string(s, "id");
    if (e.id.empty()) e.id = name;
    switch (type) {
      case GST_WEBRTC_STATS_CANDIDATE_PAIR:
        e.type = StatsEntry::Type::CandidatePair;
        e.local_candidate_id = get_string(s, "local-candidate-id");
        e.remote_candidate_id = get_string(s, "remote-candidate-id");
        e.current_round_trip_time = get_double(s, "current-round-trip-time");
        break;
      case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
      case GST_WEBRTC_STATS_REMOTE_CANDIDATE: {
        // webrtcbin 1.22 labels local candidates remote and the other way round; the
        // ids name the side correctly.
        bool local = type == GST_WEBRTC_STATS_LOCAL_CANDIDATE;
        std::string_view id(e.id);
        if (id.find("local") != std::string_view::npos) local = true;
        else if (id.find("remote") != std::string_view::npos) local = false;
        e.type = local ? StatsEntry::Type::LocalCandidate : StatsEntry::Type::RemoteCandidate;
        e.address = get_string(s, "address");
        e.port = static_cast<std::uint16_t>(get_int(s, "port"));
        std::string ct = get_string(s, "candidate-type");
        if (ct != "host" && ct != "srflx" && ct != "prflx" && ct != "relay") ct = "unspecified";
        e.candidate_type = ct;
        e.protocol = get_string(s, "protocol");
        break;
      }
      case GST_WEBRTC_STATS_INBOUND_RTP:
        e.type = StatsEntry::Type::InboundRtp;
        e.packets_received = static_cast<std::uint64_t>(get_int(s, "packets-received"));
        e.packets_lost = get_int(s, "packets-lost");
        e.jitter = get_double(s, "jitter");
        break;
      case GST_WEBRTC_STATS_TRANSPORT: {
        e.type = StatsEntry::Type::Transport;
        std::string sel = get_string(s, "selected-candidate-pair-id");
        if (!sel.empty()) selected_pairs.push_back(sel);
        break;
      }
      default:
        e.type = StatsEntry::Type::Other;
        break;
    }
    report.entries.push_back(std::move(e));
  }
  // webrtcbin has no "nominated": its transports name the selected pair instead.
  for (auto& e : report.entries)
    if (e.type == StatsEntry::Type::CandidatePair)
      for (const auto& sel : selected_pairs)
        if (e.id == sel) e.nominated = true;
  return report;
}

}  // namespace vostel::agent::rtc
