#define GST_USE_UNSTABLE_API
#include "vostel/test/device_media.hpp"
#include "vostel/test/deadline.hpp"
#include "chromium_media.hpp"
#include "vostel/agent/rtc/sctp_abort.hpp"
#include "vostel/runtime/callback_order.hpp"
#include "vostel/runtime/openssl.hpp"

#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <atomic>
#include <map>
#include <mutex>

namespace vostel::test {
namespace {

// Sets a description with a promise of its own that nobody waits on (waiting on webrtcbin's
// thread would deadlock). Without a promise webrtcbin still builds its error reply and has no
// promise to hand it to, so the reply leaks.
void emit_with_reply(GstElement* webrtc, const char* signal, GstWebRTCSessionDescription* description) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, signal, description, promise);
  gst_promise_unref(promise);
}

constexpr const char* kTransportWideCc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

template <class Fn>
GCallback gcb(Fn* fn) {
  return reinterpret_cast<GCallback>(fn);
}

// webrtcbin names its own media streams; the device puts each monitor's track in the
// stream "vostel-<name>", so the offer's video sections get that msid.
std::string with_stream_ids(const std::string& sdp, const std::vector<DeviceMonitor>& monitors) {
  std::string out;
  std::size_t video = 0;
  bool in_video = false;
  auto close_section = [&] {
    if (in_video && video <= monitors.size()) {
      const auto& name = monitors[video - 1].name;
      out += "a=msid:vostel-" + name + " " + name + "-video\r\n";
    }
    in_video = false;
  };
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t nl = sdp.find('\n', pos);
    std::string line = sdp.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? sdp.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      close_section();
      if (line.starts_with("m=video")) {
        in_video = true;
        ++video;
      }
    }
    if (line.starts_with("a=msid:")) continue;
    out += line + "\r\n";
  }
  close_section();
  return out;
}

}  // namespace

struct DeviceMedia::Impl {
  DeviceMediaConfig config;
  DeviceCallbacks callbacks;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::vector<gulong> handlers;

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, GstWebRTCDataChannel*, std::less<>> channels;
  std::size_t open = 0;
  bool stopped = false;
  // When the device first saw the viewer go: a channel closed by the viewer, or its ABORT.
  std::optional<std::chrono::steady_clock::time_point> viewer_gone;
  // Closing as other stacks do: the association's next packet becomes an ABORT, later ones go
  // nowhere. Each SCTP packet leaves as one DTLS application-data record, in order, through the
  // DTLS encoder's own queue: the ABORT is on the wire once as many records as packets up to it
  // have reached the ICE sink.
  enum class Abort { Off, Armed, Sent, Left } abort = Abort::Off;
  std::uint64_t sctp_packets = 0;
  std::uint64_t dtls_records = 0;
  std::uint64_t abort_packet = 0;
  GstPad* abort_pad = nullptr;  // the ICE sink's pad the ABORT went through
  GstElement* sctpenc = nullptr;  // held by the pipeline
  std::atomic<std::uint64_t> transport_cc_reports{0};
  std::atomic<std::uint64_t> nacks{0};
  std::atomic<int> video_packets{0};
  std::atomic<int> dropped{-1};  // the lost packet's sequence number
  // vary_size(): pictures of the first monitor still to take a size of their own.
  std::atomic<int> varying{0};
  std::atomic<int> fixed_width{0}, fixed_height{0};  // while varying: one size for all, when set
  int next_size = 0;  // of the first monitor's streaming thread
  GstElement* size_filter = nullptr;  // held by the pipeline
  std::atomic<std::uint64_t> plis{0}, firs{0};  // received from the viewer

  // Before each picture of the first monitor: while varying, the scaler is asked for the next size
  // of a cycle, and for the configured one again after the last.
  void before_picture() {
    int left = varying.load();
    if (left <= 0) return;
    varying.store(left - 1);
    int w = config.width, h = config.height;
    if (left > 1 && fixed_width.load() > 0) {
      w = fixed_width.load();
      h = fixed_height.load();
    } else if (left > 1) {
      const int k = next_size++;
      // Small and large, none a multiple of 16 (the encoder crops its last macroblocks).
      w = 162 + 86 * (k % 21);
      h = 94 + 46 * (k % 19);
    }
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, w, "height", G_TYPE_INT, h, nullptr);
    g_object_set(size_filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
  }

  struct ChannelBox {
    Impl* impl;
    std::string label;
  };

  ~Impl() {
    teardown();
    if (abort_pad) gst_object_unref(abort_pad);
  }

  void teardown() {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
    }
    if (!pipeline) return;
    // Release a sender blocked in sctpenc before the state change.
    GstElement* sctp = nullptr;
    {
      std::lock_guard lock(mutex);
      sctp = sctpenc;
    }
    if (sctp) {
      GstIterator* pads = gst_element_iterate_sink_pads(sctp);
      GValue pv = G_VALUE_INIT;
      while (gst_iterator_next(pads, &pv) == GST_ITERATOR_OK) {
        gst_pad_send_event(GST_PAD(g_value_get_object(&pv)), gst_event_new_flush_start());
        g_value_reset(&pv);
      }
      g_value_unset(&pv);
      gst_iterator_free(pads);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    for (gulong id : handlers) g_signal_handler_disconnect(webrtc, id);
    std::map<std::string, GstWebRTCDataChannel*, std::less<>> chans;
    {
      std::lock_guard lock(mutex);
      chans.swap(channels);
    }
    for (auto& [label, ch] : chans) {
      g_signal_handlers_disconnect_matched(ch, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, nullptr);
      g_object_unref(ch);
    }
    // No stack thread calls us any more: what the callbacks touched is ours again.
    rt::callbacks_stopped(this);
    gst_object_unref(pipeline);
    pipeline = nullptr;
    changed.notify_all();
  }

  // On sctpenc's streaming thread; the packets there are plain SCTP, before DTLS.
  static GstPadProbeReturn on_sctp_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
    rt::CallbackScope done(data);
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->mutex);
    if (self->abort == Abort::Sent || self->abort == Abort::Left) return GST_PAD_PROBE_DROP;
    ++self->sctp_packets;
    if (self->abort == Abort::Off) return GST_PAD_PROBE_OK;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    auto abort_chunk = agent::rtc::sctp_abort_like({map.data, map.size});
    gst_buffer_unmap(buffer, &map);
    if (!abort_chunk) return GST_PAD_PROBE_OK;
    GstBuffer* replaced = gst_buffer_new_memdup(abort_chunk->data(), abort_chunk->size());
    gst_buffer_copy_into(replaced, buffer, GST_BUFFER_COPY_METADATA, 0, -1);
    gst_buffer_unref(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = replaced;
    self->abort = Abort::Sent;
    self->abort_packet = self->sctp_packets;
    return GST_PAD_PROBE_OK;
  }

  // On the ICE sink's streaming thread; stopping the pipeline waits for a buffer seen here to be
  // sent. Application data is DTLS content type 23 (SRTP and RTCP start at 128 or above).
  static GstPadProbeReturn on_wire_packet(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    rt::CallbackScope done(data);
    auto* self = static_cast<Impl*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // Past the retransmission store: what is lost here can be resent.
    if (self->lose(buffer)) return GST_PAD_PROBE_DROP;
    std::uint8_t first = 0;
    if (!buffer || gst_buffer_extract(buffer, 0, &first, 1) != 1 || first != 23) return GST_PAD_PROBE_OK;
    std::lock_guard lock(self->mutex);
    ++self->dtls_records;
    if (self->abort == Abort::Sent && self->dtls_records >= self->abort_packet) {
      self->abort = Abort::Left;
      self->abort_pad = GST_PAD(gst_object_ref(pad));
      self->changed.notify_all();
    }
    return GST_PAD_PROBE_OK;
  }

  void note_viewer_gone() {
    {
      std::lock_guard lock(mutex);
      if (stopped || viewer_gone) return;
      viewer_gone = std::chrono::steady_clock::now();
      changed.notify_all();
    }
    if (callbacks.on_viewer_gone) callbacks.on_viewer_gone();
  }

  void count_feedback(GstBuffer* buffer) {
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!buffer || !gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
    GstRTCPPacket packet;
    for (bool more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more; more = gst_rtcp_packet_move_to_next(&packet)) {
      if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_RTPFB) continue;
      const auto fmt = gst_rtcp_packet_fb_get_type(&packet);
      if (fmt == GST_RTCP_RTPFB_TYPE_TWCC) ++transport_cc_reports;
      else if (fmt == GST_RTCP_RTPFB_TYPE_NACK) ++nacks;
    }
    gst_rtcp_buffer_unmap(&rtcp);
  }

  // The viewer's RTCP, decrypted, on its way into the RTP session.
  static GstPadProbeReturn on_rtcp_in(GstPad*, GstPadProbeInfo* info, gpointer data) {
    rt::CallbackScope done(data);
    auto* self = static_cast<Impl*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      for (guint i = 0; list && i < gst_buffer_list_length(list); ++i) self->count_feedback(gst_buffer_list_get(list, i));
    } else {
      self->count_feedback(GST_PAD_PROBE_INFO_BUFFER(info));
    }
    return GST_PAD_PROBE_OK;
  }

  void on_session_pad(GstPad* pad) {
    if (!g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtcp_sink")) return;
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &Impl::on_rtcp_in, this, nullptr);
  }

  // True for the one video packet to lose. SRTP leaves the RTP header in the clear; RTCP shares
  // the port, told apart by its packet types (RFC 5761).
  bool lose(GstBuffer* buffer) {
    if (config.drop_video_packet <= 0 || dropped.load() >= 0 || !buffer) return false;
    std::uint8_t head[4];
    if (gst_buffer_extract(buffer, 0, head, 4) != 4 || head[0] >> 6 != 2) return false;
    const int pt = head[1] & 0x7f;
    if (pt < 96 || pt >= 96 + static_cast<int>(config.monitors.size())) return false;
    if (++video_packets != config.drop_video_packet) return false;
    dropped.store(head[2] << 8 | head[3]);
    return true;
  }

  // On srtpdec's streaming thread: what leaves it is plain RTP and RTCP; RTCP (packet types 200 to
  // 206) is a compound of packets, whose payload-specific feedback (206) says PLI (format 1) or
  // FIR (format 4).
  static GstPadProbeReturn on_decrypted_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
    rt::CallbackScope done(data);
    auto* self = static_cast<Impl*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    const std::uint8_t* p = map.data;
    std::size_t left = map.size;
    if (left >= 4 && p[1] >= 200 && p[1] <= 206) {
      while (left >= 4 && (p[0] >> 6) == 2) {
        const std::size_t length = 4 * (std::size_t{p[2]} << 8 | p[3]) + 4;
        if (length > left) break;
        if (p[1] == 206 && (p[0] & 0x1F) == 1) ++self->plis;
        if (p[1] == 206 && (p[0] & 0x1F) == 4) ++self->firs;
        p += length;
        left -= length;
      }
    }
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_OK;
  }

  // Counting starts with the elements, before any packet flows.
  void on_element_added(GstElement* el) {
    GstElementFactory* f = gst_element_get_factory(el);
    if (!f) return;
    const std::string_view factory(GST_OBJECT_NAME(f));
    if (factory == "rtpsession") {
      // The session goes with the pipeline, before this does.
      g_signal_connect(el, "pad-added", gcb(+[](GstElement*, GstPad* pad, gpointer d) {
                         rt::CallbackScope done(d);
                         static_cast<Impl*>(d)->on_session_pad(pad);
                       }),
                       this);
      return;
    }
    if (factory == "srtpdec") {
      for (const char* name : {"rtp_src", "rtcp_src"}) {
        if (GstPad* pad = gst_element_get_static_pad(el, name)) {
          gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Impl::on_decrypted_packet, this, nullptr);
          gst_object_unref(pad);
        }
      }
      return;
    }
    const bool sctp = factory == "sctpenc";
    if (!sctp && factory != "nicesink") return;
    if (sctp) {
      std::lock_guard lock(mutex);
      sctpenc = el;
    }
    if (GstPad* pad = gst_element_get_static_pad(el, sctp ? "src" : "sink")) {
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, sctp ? &Impl::on_sctp_packet : &Impl::on_wire_packet, this,
                        nullptr);
      gst_object_unref(pad);
    }
  }

  // Sends the ABORT and waits until it is on the wire; false when it could not.
  bool send_abort() {
    {
      std::lock_guard lock(mutex);
      if (stopped || !pipeline || sctp_packets == 0) return false;
      abort = Abort::Armed;
    }
    // Any packet of the association carries the ports and tag; a message makes one go out now.
    if (GstWebRTCDataChannel* ch = config.channel_labels.empty() ? nullptr : channel(config.channel_labels[0])) {
      gst_webrtc_data_channel_send_string_full(ch, "adios", nullptr);
      g_object_unref(ch);
    }
    GstPad* pad = nullptr;
    {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, scaled(std::chrono::seconds(2)), [&] { return abort == Abort::Left; })) return false;
      std::swap(pad, abort_pad);
    }
    // The probe saw the record on its way in; the sink holds the pad's stream lock until it has
    // sent it (stopped first, it would drop it).
    GST_PAD_STREAM_LOCK(pad);
    GST_PAD_STREAM_UNLOCK(pad);
    gst_object_unref(pad);
    return true;
  }

  GstWebRTCDataChannel* channel(std::string_view label) {
    std::lock_guard lock(mutex);
    auto it = channels.find(label);
    if (it == channels.end()) return nullptr;
    g_object_ref(it->second);
    return it->second;
  }

  void on_offer_created(GstPromise* promise) {
    GstWebRTCSessionDescription* offer = nullptr;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
      const GstStructure* reply = gst_promise_get_reply(promise);
      if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    gst_promise_unref(promise);
    if (!offer) return;
    emit_with_reply(webrtc, "set-local-description", offer);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string sdp = with_stream_ids(text ? text : "", config.monitors);
    g_free(text);
    gst_webrtc_session_description_free(offer);
    if (callbacks.on_offer) callbacks.on_offer(std::move(sdp));
  }
};

DeviceMedia::DeviceMedia(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeviceMedia::DeviceMedia(std::unique_ptr<ChromiumMedia> chromium) : chromium_(std::move(chromium)) {}
DeviceMedia::~DeviceMedia() = default;

Result<std::unique_ptr<DeviceMedia>> DeviceMedia::start(DeviceMediaConfig config, DeviceCallbacks callbacks) {
  if (config.backend == MediaBackend::Chromium) {
    auto chromium = ChromiumMedia::start(config, std::move(callbacks));
    if (!chromium) return fail(chromium.error());
    return std::unique_ptr<DeviceMedia>(new DeviceMedia(std::move(*chromium)));
  }
  rt::init_openssl();
  gst_init(nullptr, nullptr);
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->callbacks = std::move(callbacks);
  auto& c = impl->config;

  std::string desc = "webrtcbin name=device bundle-policy=max-bundle latency=0";
  // The payloader takes the extension up from its caps and numbers every packet.
  const std::string extmap =
      c.transport_cc_id ? ",extmap-" + std::to_string(c.transport_cc_id) + "=(string)" + std::string(kTransportWideCc)
                        : std::string();
  // A fixed SSRC puts its a=ssrc line in the offer, as other stacks send it: webrtcbin asks for
  // retransmissions only of streams its remote description names.
  auto ssrc_of = [&](std::size_t i) {
    return c.retransmission ? ",ssrc=(uint)" + std::to_string(0x5a000000u + i) : std::string();
  };
  for (std::size_t i = 0; i < c.monitors.size(); ++i) {
    const auto& m = c.monitors[i];
    char colour[16];
    std::snprintf(colour, sizeof colour, "0xff%02x%02x%02x", m.r, m.g, m.b);
    const char* profile = c.profile == H264Profile::High ? "high" : "constrained-baseline";
    // The scaler passes pictures through untouched until vary_size() changes what its filter asks for.
    std::string scaler;
    if (c.resizable && i == 0)
      scaler = " ! videoscale name=scale0 ! capsfilter name=size0 caps=video/x-raw,width=" + std::to_string(c.width) +
               ",height=" + std::to_string(c.height);
    // The moving box is videotestsrc's small ball, over its monitor's colour.
    std::string source;
    switch (c.content) {
      case DeviceContent::Solid: source = "pattern=solid-color foreground-color=" + std::string(colour); break;
      case DeviceContent::MovingBox:
        source = "pattern=ball motion=wavy flip=false animation-mode=frames foreground-color=0xffffffff "
                 "background-color=" + std::string(colour);
        break;
      // smpte100 holds still (smpte animates a corner of noise); the encoder refines it for a few
      // pictures after each key picture and then sends nothing new.
      case DeviceContent::Still: source = "pattern=smpte100"; break;
      case DeviceContent::Noise: source = "pattern=snow"; break;
    }
    desc += " videotestsrc is-live=true " + source +
            " ! video/x-raw,format=I420,width=" + std::to_string(c.width) + ",height=" + std::to_string(c.height) +
            ",framerate=" + std::to_string(c.fps) + "/1" + scaler +
            // x264's infinite key interval: a key picture only at the start and when its RTP session
            // passes on a request (a force-key-unit event).
            " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=" +
            std::to_string(c.key_pictures_on_request ? 1 << 30 : c.fps) +
            " ! video/x-h264,profile=" + profile + ",stream-format=byte-stream" +
            " ! rtph264pay config-interval=-1 aggregate-mode=zero-latency pt=" + std::to_string(96 + i) +
            " ! application/x-rtp,media=video,encoding-name=H264,payload=" + std::to_string(96 + i) + extmap +
            ssrc_of(i) + " ! device.";
  }
  GError* err = nullptr;
  impl->pipeline = gst_parse_launch(desc.c_str(), &err);
  if (!impl->pipeline) {
    std::string text = err && err->message ? err->message : "gst_parse_launch";
    if (err) g_error_free(err);
    return fail("el equipo de prueba no pudo armar su pipeline: " + text);
  }
  if (err) g_error_free(err);
  if (!GST_IS_PIPELINE(impl->pipeline)) {  // a lone element when there are no monitors
    GstElement* pipeline = gst_pipeline_new(nullptr);
    gst_bin_add(GST_BIN(pipeline), impl->pipeline);
    impl->pipeline = pipeline;
  }
  impl->webrtc = gst_bin_get_by_name(GST_BIN(impl->pipeline), "device");
  gst_object_unref(impl->webrtc);  // the pipeline keeps it
  if (c.resizable && !c.monitors.empty()) {
    impl->size_filter = gst_bin_get_by_name(GST_BIN(impl->pipeline), "size0");
    gst_object_unref(impl->size_filter);
    GstElement* scale = gst_bin_get_by_name(GST_BIN(impl->pipeline), "scale0");
    GstPad* in = gst_element_get_static_pad(scale, "sink");
    gst_object_unref(scale);
    gst_pad_add_probe(
        in, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer d) {
          static_cast<Impl*>(d)->before_picture();
          return GST_PAD_PROBE_OK;
        },
        impl.get(), nullptr);
    gst_object_unref(in);
  }

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(impl->pipeline));
  // Dropping a message in a sync handler means unreffing it, or it keeps its element alive.
  Impl* self = impl.get();
  rt::callbacks_may_start(self);
  // An aborted association shows only as sctpenc's error.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer d) {
        rt::CallbackScope done(d);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && GST_IS_ELEMENT(GST_MESSAGE_SRC(message))) {
          GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(message)));
          if (f && std::string_view(GST_OBJECT_NAME(f)) == "sctpenc") static_cast<Impl*>(d)->note_viewer_gone();
        }
        gst_message_unref(message);
        return GST_BUS_DROP;
      },
      self, nullptr);
  gst_object_unref(bus);

  std::vector<std::string> addrs = c.local_addresses;
  if (addrs.empty()) addrs = agent::rtc::ice_addresses_from_env();
  if (addrs.empty()) addrs.push_back("127.0.0.1");
  GObject* ice = nullptr;
  g_object_get(impl->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
      for (const auto& a : addrs) {
        NiceAddress addr;
        nice_address_init(&addr);
        if (nice_address_set_from_string(&addr, a.c_str())) nice_agent_add_local_address(agent, &addr);
      }
      g_object_unref(agent);
    }
    g_object_unref(ice);
  }

  g_signal_connect(impl->pipeline, "deep-element-added", gcb(+[](GstBin*, GstBin*, GstElement* el, gpointer d) {
                     rt::CallbackScope done(d);
                     static_cast<Impl*>(d)->on_element_added(el);
                   }),
                   self);
  impl->handlers.push_back(g_signal_connect(impl->webrtc, "on-ice-candidate",
                                            gcb(+[](GstElement*, guint mline, gchar* cand, gpointer d) {
                                              rt::CallbackScope done(d);
                                              auto* s = static_cast<Impl*>(d);
                                              if (s->callbacks.on_candidate && cand) s->callbacks.on_candidate(mline, cand);
                                            }),
                                            self));

  if (gst_element_set_state(impl->pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return fail("el equipo de prueba no pudo arrancar");
  if (c.retransmission) {
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(impl->webrtc, "get-transceivers", &transceivers);
    for (guint i = 0; transceivers && i < transceivers->len; ++i)
      g_object_set(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "do-nack", TRUE, nullptr);
    if (transceivers) g_array_unref(transceivers);
  }

  for (const auto& label : c.channel_labels) {
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(impl->webrtc, "create-data-channel", label.c_str(), nullptr, &ch);
    if (!ch) return fail("el equipo de prueba no pudo crear el canal " + label);
    auto box = new Impl::ChannelBox{self, label};
    rt::callbacks_may_start(box);
    // A handler's box goes once no call of it can still run.
    auto free_box = [](gpointer d, GClosure*) {
      rt::callbacks_stopped(d);
      delete static_cast<Impl::ChannelBox*>(d);
    };
    g_signal_connect_data(ch, "on-open", gcb(+[](GstWebRTCDataChannel*, gpointer d) {
                            auto* b = static_cast<Impl::ChannelBox*>(d);
                            rt::CallbackScope done(d);
                            std::lock_guard lock(b->impl->mutex);
                            ++b->impl->open;
                            b->impl->changed.notify_all();
                          }),
                          box, free_box, GConnectFlags{});
    auto close_box = new Impl::ChannelBox{self, label};
    rt::callbacks_may_start(close_box);
    g_signal_connect_data(ch, "on-close", gcb(+[](GstWebRTCDataChannel*, gpointer d) {
                            auto* b = static_cast<Impl::ChannelBox*>(d);
                            rt::CallbackScope done(d);
                            b->impl->note_viewer_gone();
                          }),
                          close_box, free_box, GConnectFlags{});
    auto msg_box = new Impl::ChannelBox{self, label};
    rt::callbacks_may_start(msg_box);
    g_signal_connect_data(ch, "on-message-data", gcb(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer d) {
                            auto* b = static_cast<Impl::ChannelBox*>(d);
                            rt::CallbackScope done(d);
                            if (!b->impl->callbacks.on_message) return;
                            gsize size = 0;
                            auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
                            b->impl->callbacks.on_message(b->label, std::vector<std::uint8_t>(p, p + size), true);
                          }),
                          msg_box, free_box, GConnectFlags{});
    auto low_box = new Impl::ChannelBox{self, label};
    rt::callbacks_may_start(low_box);
    g_signal_connect_data(ch, "on-buffered-amount-low", gcb(+[](GstWebRTCDataChannel*, gpointer d) {
                            auto* b = static_cast<Impl::ChannelBox*>(d);
                            rt::CallbackScope done(d);
                            if (b->impl->callbacks.on_buffered_amount_low) b->impl->callbacks.on_buffered_amount_low(b->label);
                          }),
                          low_box, free_box, GConnectFlags{});
    auto str_box = new Impl::ChannelBox{self, label};
    rt::callbacks_may_start(str_box);
    g_signal_connect_data(ch, "on-message-string", gcb(+[](GstWebRTCDataChannel*, gchar* str, gpointer d) {
                            auto* b = static_cast<Impl::ChannelBox*>(d);
                            rt::CallbackScope done(d);
                            if (!b->impl->callbacks.on_message || !str) return;
                            std::string_view s(str);
                            b->impl->callbacks.on_message(b->label, std::vector<std::uint8_t>(s.begin(), s.end()), false);
                          }),
                          str_box, free_box, GConnectFlags{});
    std::lock_guard lock(impl->mutex);
    if (auto old = impl->channels.find(label); old != impl->channels.end()) g_object_unref(old->second);
    impl->channels[label] = ch;
  }

  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail("el equipo de prueba no pudo arrancar");
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer d) {
        rt::CallbackScope done(d);
        static_cast<Impl*>(d)->on_offer_created(p);
      },
      self, nullptr);
  g_signal_emit_by_name(impl->webrtc, "create-offer", nullptr, promise);
  return std::unique_ptr<DeviceMedia>(new DeviceMedia(std::move(impl)));
}

void DeviceMedia::set_answer(const std::string& sdp) {
  if (chromium_) return chromium_->set_answer(sdp);
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) return;
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  emit_with_reply(impl_->webrtc, "set-remote-description", desc);
  gst_webrtc_session_description_free(desc);
}

void DeviceMedia::add_candidate(std::uint32_t mline_index, const std::string& candidate) {
  if (chromium_) return chromium_->add_candidate(mline_index, candidate);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
  }
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", mline_index, candidate.c_str());
}

bool DeviceMedia::wait_open(std::chrono::milliseconds timeout) {
  if (chromium_) return chromium_->wait_open(timeout);
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, scaled(timeout), [&] { return impl_->open >= impl_->config.channel_labels.size(); });
}

Status DeviceMedia::send(std::string_view label, std::span<const std::uint8_t> bytes) {
  if (chromium_) return chromium_->send(label, bytes, true);
  GstWebRTCDataChannel* ch = impl_->channel(label);
  if (!ch) return fail("el equipo de prueba no tiene el canal " + std::string(label));
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(ch, data, &err);
  g_bytes_unref(data);
  g_object_unref(ch);
  if (ok) return {};
  std::string text = err && err->message ? err->message : "error";
  if (err) g_error_free(err);
  return fail(text);
}

Status DeviceMedia::send_text(std::string_view label, std::string_view text) {
  if (chromium_)
    return chromium_->send(label, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false);
  GstWebRTCDataChannel* ch = impl_->channel(label);
  if (!ch) return fail("el equipo de prueba no tiene el canal " + std::string(label));
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_string_full(ch, std::string(text).c_str(), &err);
  g_object_unref(ch);
  if (ok) return {};
  std::string msg = err && err->message ? err->message : "error";
  if (err) g_error_free(err);
  return fail(msg);
}

std::uint64_t DeviceMedia::buffered_amount(std::string_view label) {
  if (chromium_) return chromium_->buffered_amount(label);
  GstWebRTCDataChannel* ch = impl_->channel(label);
  if (!ch) return 0;
  guint64 amount = 0;
  g_object_get(ch, "buffered-amount", &amount, nullptr);
  g_object_unref(ch);
  return amount;
}

void DeviceMedia::set_buffered_amount_low_threshold(std::string_view label, std::uint64_t bytes) {
  if (chromium_) return chromium_->set_buffered_amount_low_threshold(label, bytes);
  if (GstWebRTCDataChannel* ch = impl_->channel(label)) {
    g_object_set(ch, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
    g_object_unref(ch);
  }
}

void DeviceMedia::close_channel(std::string_view label) {
  if (chromium_) return chromium_->close_channel(label);
  if (GstWebRTCDataChannel* ch = impl_->channel(label)) {
    gst_webrtc_data_channel_close(ch);
    g_object_unref(ch);
  }
}

void DeviceMedia::stop() {
  if (chromium_) return chromium_->stop();
  impl_->teardown();
}

// Chromium's page cannot see the feedback it gets; its NACKs are the sender's own count.
std::uint64_t DeviceMedia::transport_cc_feedback() const { return impl_ ? impl_->transport_cc_reports.load() : 0; }
std::optional<std::uint16_t> DeviceMedia::dropped_sequence() const {
  const int seq = impl_ ? impl_->dropped.load() : -1;
  if (seq < 0) return std::nullopt;
  return static_cast<std::uint16_t>(seq);
}
std::uint64_t DeviceMedia::nacks_received() const {
  return chromium_ ? chromium_->nacks_received() : impl_->nacks.load();
}
DeviceMedia::KeyPictureRequests DeviceMedia::key_picture_requests() const {
  if (!impl_) return {};
  return {impl_->plis.load(), impl_->firs.load()};
}

void DeviceMedia::vary_size(int pictures, int width, int height) {
  if (chromium_) return;
  if (!impl_->size_filter) return;
  impl_->fixed_width.store(width > 0 && height > 0 ? width : 0);
  impl_->fixed_height.store(height);
  // One picture more: the one after the last changed size brings the configured size back.
  if (pictures > 0) impl_->varying.store(pictures + 1);
}

std::optional<std::chrono::steady_clock::time_point> DeviceMedia::wait_viewer_gone(std::chrono::milliseconds timeout) {
  if (chromium_) return chromium_->wait_viewer_gone(timeout);
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, scaled(timeout), [&] { return impl_->viewer_gone.has_value(); });
  return impl_->viewer_gone;
}

bool DeviceMedia::close_peer() {
  if (chromium_) return chromium_->close_peer();
  const bool sent = impl_->send_abort();
  impl_->teardown();
  return sent;
}

DeviceCallbacks signals_to(rt::Sender<DeviceSignal> tx, DeviceCallbacks base) {
  base.on_offer = [tx](std::string sdp) mutable {
    (void)tx.try_send(DeviceSignal{DeviceSignal::Kind::Offer, std::move(sdp), 0});
  };
  base.on_candidate = [tx](std::uint32_t mline, std::string cand) mutable {
    (void)tx.try_send(DeviceSignal{DeviceSignal::Kind::Candidate, std::move(cand), mline});
  };
  return base;
}

rt::Task<Status> answer_device(rt::Receiver<DeviceSignal> signals, std::shared_ptr<agent::rtc::PeerConnection> peer,
                               DeviceMedia* device, std::function<std::string(std::string)> rewrite_offer) {
  for (;;) {
    std::optional<DeviceSignal> item = co_await signals.recv();
    if (!item) break;
    if (item->kind == DeviceSignal::Kind::Offer) {
      std::string offer = rewrite_offer ? rewrite_offer(std::move(item->text)) : std::move(item->text);
      if (auto s = co_await peer->set_remote_offer(std::move(offer)); !s) co_return fail(s.error().context("aplicando la oferta"));
      auto answer = co_await peer->create_answer();
      if (!answer) co_return fail(answer.error().context("creando la respuesta"));
      if (auto s = co_await peer->set_local_answer(*answer); !s)
        co_return fail(s.error().context("fijando la descripción local"));
      device->set_answer(*answer);
    } else {
      (void)co_await peer->add_remote_candidate(item->text, std::nullopt, item->mline_index);
    }
  }
  co_return Status{};
}

}  // namespace vostel::test
