// The peer connection over GStreamer's webrtcbin. webrtcbin runs its signals and promise
// callbacks on its own thread and its media on streaming threads; every callback here
// copies what it needs, hands it to the runtime without blocking and returns.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <variant>

#include "rtc/gst_data_channel.hpp"
#include "rtc/gst_promise.hpp"
#include "rtc/gst_sdp.hpp"
#include "rtc/gst_support.hpp"
#include "rtc/ice_state.hpp"
#include "rtc/inbox.hpp"
#include "rtc/receive_preferences.hpp"
#include "rtc/rtc_log.hpp"
#include "rtc/receive_watch.hpp"
#include "rtc/sctp_farewell.hpp"
#include "rtc/sdp_bundle.hpp"
#include "rtc/track_sink.hpp"
#include "vostel/agent/rtc/peer.hpp"
#include "vostel/runtime/callback_order.hpp"
#include "vostel/runtime/runtime.hpp"

namespace vostel::agent::rtc {
namespace {

namespace asio = boost::asio;

using PeerEvent = std::variant<std::shared_ptr<DataChannel>, LocalIceCandidate, IceConnectionState, RemoteTrack>;

struct Core {
  explicit Core(std::chrono::milliseconds silence_limit) : receive_watch(silence_limit) {}

  rt::Executor executor;
  std::shared_ptr<PeerHandler> handler;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::vector<gulong> webrtc_handlers;
  std::shared_ptr<Inbox<PeerEvent>> events = std::make_shared<Inbox<PeerEvent>>();
  std::size_t rtp_capacity = 512;
  std::shared_ptr<ReceiveBudget> receive_budget;
  ReceiveWatch receive_watch;
  PromiseSet promises;
  SctpFarewell farewell{this};
  gulong element_added_handler = 0;

  std::mutex mutex;  // guards the members below
  std::atomic<bool> closed{false};
  std::atomic<bool> said_goodbye{false};
  std::once_flag teardown_once;
  std::vector<std::weak_ptr<ChannelShared>> channels;
  std::vector<GstWebRTCDataChannel*> stack_channels;  // held, for the goodbye
  std::vector<std::shared_ptr<TrackSink>> tracks;
  std::vector<std::string> local_mids;
  std::vector<unsigned> receiver_mlines;  // sections a receiving transceiver was added for
  std::string remote_sdp;
  std::string local_sdp;
  IceConnectionState reported_state = IceConnectionState::New;
  bool silence_reported = false;

  // A connection still up when its runtime goes (dropped with its goodbye pending, or simply held
  // past it) is torn down first: its streaming threads would otherwise hand packets to the
  // runtime's queues and strands while they are destroyed.
  rt::StopHook runtime_stop;

  ~Core() {
    if (pipeline) teardown();
    for (auto* ch : stack_channels) g_object_unref(ch);
    if (pipeline) gst_object_unref(pipeline);
  }

  template <class T>
  rt::Task<Result<T>> call(const std::function<void(GstPromise*)>& emit,
                           const std::function<Result<T>(const GstStructure*)>& take) {
    if (closed) co_return fail("la conexión está cerrada");
    co_return co_await promise_call<T>(promises, emit, take);
  }

  std::string remote_sdp_copy() {
    std::lock_guard lock(mutex);
    return remote_sdp;
  }

  std::string local_sdp_copy() {
    std::lock_guard lock(mutex);
    return local_sdp;
  }

  void post(PeerEvent ev) {
    if (!closed) events->push(std::move(ev));
  }

  // Handles the stack's events on the runtime, one callback task at a time.
  static rt::Task<void> pump(std::shared_ptr<Inbox<PeerEvent>> events, std::shared_ptr<PeerHandler> handler) {
    for (;;) {
      std::optional<PeerEvent> ev = co_await events->pop();
      if (!ev) break;
      if (auto* ch = std::get_if<std::shared_ptr<DataChannel>>(&*ev)) co_await handler->on_data_channel(std::move(*ch));
      else if (auto* c = std::get_if<LocalIceCandidate>(&*ev)) co_await handler->on_ice_candidate(std::move(*c));
      else if (auto* s = std::get_if<IceConnectionState>(&*ev)) co_await handler->on_ice_state(*s);
      else if (auto* t = std::get_if<RemoteTrack>(&*ev)) co_await handler->on_track(std::move(*t));
    }
  }

  void on_ice_candidate(guint mline, const gchar* candidate) {
    LocalIceCandidate c;
    c.line = candidate ? candidate : "";
    c.mline_index = static_cast<std::uint16_t>(mline);
    {
      std::lock_guard lock(mutex);
      if (mline < local_mids.size()) c.sdp_mid = local_mids[mline];
    }
    post(std::move(c));
  }

  void on_state_change() { report_state(current_state(webrtc)); }

  void report_state(IceConnectionState state) {
    {
      std::lock_guard lock(mutex);
      if (state == reported_state) return;
      reported_state = state;
    }
    post(state);
  }

  void check_silence() {
    if (closed || !receive_watch.silent()) return;
    {
      std::lock_guard lock(mutex);
      if (silence_reported || ended_state(reported_state)) return;
      silence_reported = true;
    }
    report_state(IceConnectionState::Disconnected);
  }

  static rt::Task<void> watch_silence(std::weak_ptr<Core> weak, std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(period);
      co_await timer.async_wait(asio::use_awaitable);
      auto core = weak.lock();
      if (!core || core->closed) co_return;
      core->check_silence();
    }
  }

  void on_data_channel(GstWebRTCDataChannel* channel) {
    if (closed) return;
    auto dc = std::make_shared<GstDataChannel>(channel, receive_budget);
    {
      std::lock_guard lock(mutex);
      std::erase_if(channels, [](auto& w) { return w.expired(); });
      channels.push_back(dc->shared());
      stack_channels.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
    }
    post(std::shared_ptr<DataChannel>(std::move(dc)));
  }

  void on_pad_added(GstPad* pad) {
    if (closed || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    guint mline = 0;
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(pad, "transceiver", &trans, nullptr);
    if (trans) {
      g_object_get(trans, "mlineindex", &mline, nullptr);
      gst_object_unref(trans);
    }
    AttachedTrack track = attach_track_sink(pipeline, pad, rtp_capacity);
    unsigned ssrc = 0;
    int payload_type = -1;
    pad_rtp_ids(pad, ssrc, payload_type);
    // Media flows once the answer is set: the feedback it took up is known.
    track.sink->feedback = key_unit_feedback(local_sdp_copy(), payload_type, mline);
    {
      std::lock_guard lock(mutex);
      tracks.push_back(track.sink);
    }
    receive_watch.arm(webrtc);
    RemoteTrack remote{stream_id_of(remote_sdp_copy(), ssrc, payload_type, mline), std::move(track.packets), {}};
    remote.request_key_picture = [sink = std::weak_ptr<TrackSink>(track.sink)] {
      if (auto s = sink.lock()) s->request_key_unit();
    };
    post(std::move(remote));
  }

  std::vector<std::shared_ptr<ChannelShared>> live_channels() {
    std::vector<std::shared_ptr<ChannelShared>> out;
    std::lock_guard lock(mutex);
    for (auto& w : channels)
      if (auto c = w.lock()) out.push_back(std::move(c));
    return out;
  }

  // An association the device aborted (as most stacks do when their connection closes) shows
  // only as sctpenc's error message: the stack leaves its transport connected and its channels
  // open, so the device would be noticed gone only by the silence or consent checks.
  void on_bus_error(GstObject* source) {
    if (closed || !GST_IS_ELEMENT(source)) return;
    GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(source));
    if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "sctpenc") return;
    for (auto& c : live_channels()) report_closed(c);
  }

  // Flushing sctpenc first releases a sender blocked on a full association, which would
  // otherwise hold the state change to NULL.
  void flush_sctp() {
    for_each_element_of(webrtc, "sctpenc", [](GstElement* el) {
      GstIterator* pads = gst_element_iterate_sink_pads(el);
      GValue pv = G_VALUE_INIT;
      while (gst_iterator_next(pads, &pv) == GST_ITERATOR_OK) {
        gst_pad_send_event(GST_PAD(g_value_get_object(&pv)), gst_event_new_flush_start());
        g_value_reset(&pv);
      }
      g_value_unset(&pv);
      gst_iterator_free(pads);
    });
  }

  // The stack's channels with a reference each (the caller drops them); their states are read
  // outside the lock, which a stack callback may be waiting for.
  std::vector<GstWebRTCDataChannel*> stack_channels_held() {
    std::lock_guard lock(mutex);
    std::vector<GstWebRTCDataChannel*> out;
    for (auto* ch : stack_channels) out.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)));
    return out;
  }

  static GstWebRTCDataChannelState state_of(GstWebRTCDataChannel* ch) {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch, "ready-state", &state, nullptr);
    return state;
  }

  bool all_channels_closed() {
    bool closed_all = true;
    for (auto* ch : stack_channels_held()) {
      closed_all = closed_all && state_of(ch) == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
      g_object_unref(ch);
    }
    return closed_all;
  }

  // Tells the device the viewer leaves, within kGoodbyeLimit: the channels are closed (stream
  // resets), and once the association has gone quiet an ABORT follows them.
  static constexpr std::chrono::milliseconds kGoodbyeLimit{200};
  static constexpr std::chrono::milliseconds kQuiet{20};
  static constexpr std::chrono::milliseconds kPoll{5};

  static rt::Task<void> nap(asio::steady_timer& timer) {
    timer.expires_after(kPoll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  rt::Task<void> say_goodbye() {
    if (closed || said_goodbye.exchange(true)) co_return;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kGoodbyeLimit;
    for (auto* ch : stack_channels_held()) {
      const auto state = state_of(ch);
      if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || state == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING)
        gst_webrtc_data_channel_close(ch);
      g_object_unref(ch);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Resets go one at a time, each after the device's answer to the one before: wait until
    // the closes are done and nothing has left for a moment, keeping time for the ABORT.
    std::uint64_t last = farewell.packets_out();
    auto quiet_since = start;
    while (std::chrono::steady_clock::now() + 4 * kQuiet < deadline) {
      co_await nap(timer);
      const auto now = std::chrono::steady_clock::now();
      if (const auto n = farewell.packets_out(); n != last) {
        last = n;
        quiet_since = now;
      } else if (now - quiet_since >= kQuiet && all_channels_closed()) {
        break;
      }
    }
    if (closed || !farewell.send_abort()) co_return;
    while (!farewell.abort_left() && std::chrono::steady_clock::now() < deadline) co_await nap(timer);
    farewell.finish_abort();
  }

  void teardown() {
    std::call_once(teardown_once, [this] {
      closed = true;
      events->end(true);
      flush_sctp();
      gst_element_set_state(pipeline, GST_STATE_NULL);
      for (gulong id : webrtc_handlers) g_signal_handler_disconnect(webrtc, id);
      webrtc_handlers.clear();
      if (element_added_handler) g_signal_handler_disconnect(pipeline, element_added_handler);
      element_added_handler = 0;
      // No stack thread calls us any more: what the callbacks touched is ours again.
      rt::callbacks_stopped(this);
      rt::callbacks_stopped(receive_watch.callback_key());
      auto open_channels = live_channels();
      {
        std::lock_guard lock(mutex);
        for (auto& t : tracks) t->stop();
      }
      promises.fire_all();
      for (auto& c : open_channels) c->events.end(false);
    });
  }
};

// The DTLS transport everything is bundled on: the data channels' (the viewer has no session
// without them), else the first transceiver's receiver's. A reference the caller drops.
GstWebRTCDTLSTransport* bundle_dtls_transport(GstElement* webrtc) {
  GstWebRTCDTLSTransport* dtls = nullptr;
  GObject* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    g_object_get(sctp, "transport", &dtls, nullptr);
    g_object_unref(sctp);
    if (dtls) return dtls;
  }
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
  if (!transceivers) return nullptr;
  if (transceivers->len > 0) {
    auto* trans = g_array_index(transceivers, GstWebRTCRTPTransceiver*, 0);
    GstWebRTCRTPReceiver* receiver = nullptr;
    g_object_get(trans, "receiver", &receiver, nullptr);
    if (receiver) {
      g_object_get(receiver, "transport", &dtls, nullptr);
      gst_object_unref(receiver);
    }
  }
  g_array_unref(transceivers);
  return dtls;
}

// A retransmission comes from a source of its own, which the RTP session would hold on probation
// until a second packet of it came: webrtcbin 1.22 exempts it only when its format is named "rtx"
// in lower case, and the SDP reader names it "RTX", so a single lost packet was never repaired.
void accept_new_sources_at_once(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "rtpsession")
    g_object_set(element, "probation", 0u, nullptr);
}

class GstPeer final : public PeerConnection {
public:
  explicit GstPeer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Dropped without close(): the goodbye still goes out, on the runtime, and the pipeline
  // follows it down.
  ~GstPeer() override {
    if (core_->closed) return;
    const rt::Executor executor = core_->executor;
    asio::co_spawn(executor, goodbye_then_teardown(core_), asio::detached);
  }

  rt::Task<Status> set_remote_offer(std::string offered) override {
    std::string sdp = unify_bundle_credentials(offered);
    auto msg = parse_sdp_message(sdp);
    if (!msg) co_return fail(msg.error());
    std::vector<Receiver> receivers = receivers_for(*msg);
    {
      std::lock_guard lock(core_->mutex);
      core_->remote_sdp = sdp;
    }
    Status set = co_await set_description(GST_WEBRTC_SDP_TYPE_OFFER, "set-remote-description", *msg);
    if (set) add_receivers(receivers);
    for (auto& r : receivers) gst_caps_unref(r.caps);
    co_return set;
  }

  rt::Task<Result<std::string>> create_answer() override {
    std::function<void(GstPromise*)> emit = [this](GstPromise* p) {
      g_signal_emit_by_name(core_->webrtc, "create-answer", nullptr, p);
    };
    std::function<Result<std::string>(const GstStructure*)> take = [](const GstStructure* reply) -> Result<std::string> {
      GstWebRTCSessionDescription* answer = nullptr;
      if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
      if (!answer) return fail("la pila no entregó una respuesta");
      std::string text = sdp_text(answer);
      gst_webrtc_session_description_free(answer);
      return text;
    };
    auto r = co_await core_->call<std::string>(emit, take);
    co_return r;
  }

  rt::Task<Status> set_local_answer(std::string sdp) override {
    auto msg = parse_sdp_message(sdp);
    if (!msg) co_return fail(msg.error());
    {
      std::lock_guard lock(core_->mutex);
      core_->local_mids = media_ids(*msg);
      core_->local_sdp = sdp;
    }
    co_return co_await set_description(GST_WEBRTC_SDP_TYPE_ANSWER, "set-local-description", *msg);
  }

  rt::Task<Status> add_remote_candidate(std::string candidate, std::optional<std::string> sdp_mid,
                                        std::optional<std::uint32_t> sdp_mline_index) override {
    if (core_->closed) co_return fail("la conexión está cerrada");
    std::string_view line(candidate);
    if (line.starts_with("a=")) line.remove_prefix(2);
    if (!line.starts_with("candidate:")) co_return fail("no es una línea de candidato");
    const std::string sdp = core_->remote_sdp_copy();
    if (sdp.empty()) co_return fail("no hay descripción remota");
    guint mline = 0;
    if (sdp_mline_index) mline = *sdp_mline_index;
    else if (sdp_mid) mline = mline_of_mid(sdp, *sdp_mid).value_or(0);
    g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", mline, std::string(line).c_str());
    co_return Status{};
  }

  std::optional<std::string> local_description() const override { return description("local-description"); }
  std::optional<std::string> remote_description() const override { return description("remote-description"); }

  // Property reads only (no promise), so this may run on any thread but webrtcbin's own.
  std::optional<std::string> remote_certificate() const override {
    if (core_->closed) return std::nullopt;
    GstWebRTCDTLSTransport* dtls = bundle_dtls_transport(core_->webrtc);
    if (!dtls) return std::nullopt;
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    gchar* pem = nullptr;
    g_object_get(dtls, "state", &state, nullptr);
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) g_object_get(dtls, "remote-certificate", &pem, nullptr);
    gst_object_unref(dtls);
    if (!pem) return std::nullopt;
    std::string text(pem);
    g_free(pem);
    return text;
  }

  rt::Task<StatsReport> stats() override {
    std::function<void(GstPromise*)> emit = [this](GstPromise* p) {
      g_signal_emit_by_name(core_->webrtc, "get-stats", nullptr, p);
    };
    std::function<Result<StatsReport>(const GstStructure*)> take = [](const GstStructure* reply) -> Result<StatsReport> {
      return read_stats(reply);
    };
    auto r = co_await core_->call<StatsReport>(emit, take);
    co_return r ? std::move(*r) : StatsReport{};
  }

  rt::Task<Status> close() override {
    co_await core_->say_goodbye();
    core_->teardown();
    co_return Status{};
  }

private:
  struct Receiver {
    SectionPreferences preferences;
    GstCaps* caps;  // owned
  };

  // The sections of the offer that no receiving transceiver was added for yet (a later offer of
  // the same connection is answered by the transceivers of the first).
  std::vector<Receiver> receivers_for(const GstSDPMessage* offer) {
    std::vector<Receiver> out;
    std::lock_guard lock(core_->mutex);
    for (auto& p : receive_preferences(offer)) {
      if (std::ranges::find(core_->receiver_mlines, p.mline) != core_->receiver_mlines.end()) continue;
      GstCaps* caps = preference_caps(gst_sdp_message_get_media(offer, p.mline), p);
      if (!caps) continue;
      core_->receiver_mlines.push_back(p.mline);
      out.push_back({std::move(p), caps});
    }
    return out;
  }

  // One receive-only transceiver per section, in the offer's order, so that the answer takes up
  // the section's header extensions and, where NACK is offered, retransmission: the jitter buffer
  // then asks for lost packets, and the answer carries the offer's rtx format for them.
  void add_receivers(const std::vector<Receiver>& receivers) {
    if (core_->closed) return;
    for (const auto& r : receivers) {
      GstWebRTCRTPTransceiver* trans = nullptr;
      g_signal_emit_by_name(core_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, r.caps,
                            &trans);
      if (!trans) {
        rtc_log_warn("vostel_agent::rtc", "no se pudo preparar la recepción de una sección",
                     {{"mline", std::to_string(r.preferences.mline)}});
        continue;
      }
      g_object_set(trans, "do-nack", r.preferences.nack ? TRUE : FALSE, nullptr);
      gst_object_unref(trans);
    }
  }

  static rt::Task<void> goodbye_then_teardown(std::shared_ptr<Core> core) {
    co_await core->say_goodbye();
    core->teardown();
  }

  // Takes the parsed message: the description owns it from here on.
  rt::Task<Status> set_description(GstWebRTCSDPType type, const char* action, GstSDPMessage* msg) {
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, msg);
    std::function<void(GstPromise*)> emit = [this, desc, action](GstPromise* p) {
      g_signal_emit_by_name(core_->webrtc, action, desc, p);
    };
    std::function<Result<bool>(const GstStructure*)> take = [](const GstStructure*) -> Result<bool> { return true; };
    auto r = co_await core_->call<bool>(emit, take);
    gst_webrtc_session_description_free(desc);
    if (!r) co_return fail(r.error());
    co_return Status{};
  }

  std::optional<std::string> description(const char* property) const {
    if (core_->closed) return std::nullopt;
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(core_->webrtc, property, &desc, nullptr);
    if (!desc) return std::nullopt;
    std::string text = sdp_text(desc);
    gst_webrtc_session_description_free(desc);
    return text;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

Status PeerConnection::parse_sdp(std::string_view sdp) {
  gst_support_init();
  auto msg = parse_sdp_message(sdp);
  if (!msg) return fail(msg.error());
  gst_sdp_message_free(*msg);
  return {};
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(rt::Executor executor, PeerConfig config,
                                                               std::shared_ptr<PeerHandler> handler) {
  gst_support_init();
  auto core = std::make_shared<Core>(config.silence_limit);
  core->executor = executor;
  core->handler = handler ? std::move(handler) : std::make_shared<PeerHandler>();
  core->rtp_capacity = config.rtp_queue_capacity ? config.rtp_queue_capacity : 1;
  core->receive_budget = std::make_shared<ReceiveBudget>(config.receive_buffer_limit);
  core->pipeline = gst_pipeline_new(nullptr);
  core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!core->pipeline || !core->webrtc) {
    if (core->webrtc) gst_object_unref(core->webrtc);
    return fail("no se pudo crear webrtcbin");
  }
  gst_object_ref_sink(core->pipeline);
  gst_bin_add(GST_BIN(core->pipeline), core->webrtc);
  Core* c = core.get();
  rt::callbacks_may_start(c);
  drop_bus_messages(core->pipeline, [c](GstObject* source) {
    rt::CallbackScope done(c);
    c->on_bus_error(source);
  });
  core->element_added_handler =
      g_signal_connect(core->pipeline, "deep-element-added", gcb(+[](GstBin*, GstBin*, GstElement* el, gpointer d) {
                         rt::CallbackScope done(d);
                         static_cast<Core*>(d)->farewell.watch(el);
                         accept_new_sources_at_once(el);
                       }),
                       c);
  // The jitter buffer waits this long at most for a missing packet, room for its retransmission
  // (asked for by NACK) to arrive: with no wait at all every loss stood, and a sender that sends
  // key pictures only when asked froze. Packets in order are not held (the track's sink does not
  // sync to the clock).
  constexpr guint kJitterBufferLatencyMs = 200;
  g_object_set(core->webrtc, "latency", kJitterBufferLatencyMs, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE,
               nullptr);

  configure_ice_agent(core->webrtc, config.local_addresses);
  configure_ice_servers(core->webrtc, config.ice_servers);

  auto on = [&](const char* signal, GCallback cb) {
    core->webrtc_handlers.push_back(g_signal_connect(core->webrtc, signal, cb, c));
  };
  on("on-ice-candidate", gcb(+[](GstElement*, guint mline, gchar* cand, gpointer d) {
       rt::CallbackScope done(d);
       static_cast<Core*>(d)->on_ice_candidate(mline, cand);
     }));
  on("notify::ice-connection-state", gcb(+[](GstElement*, GParamSpec*, gpointer d) {
       rt::CallbackScope done(d);
       static_cast<Core*>(d)->on_state_change();
     }));
  on("notify::connection-state", gcb(+[](GstElement*, GParamSpec*, gpointer d) {
       rt::CallbackScope done(d);
       static_cast<Core*>(d)->on_state_change();
     }));
  on("on-data-channel", gcb(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
       rt::CallbackScope done(d);
       static_cast<Core*>(d)->on_data_channel(ch);
     }));
  on("pad-added", gcb(+[](GstElement*, GstPad* pad, gpointer d) {
       rt::CallbackScope done(d);
       static_cast<Core*>(d)->on_pad_added(pad);
     }));

  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    core->teardown();
    return fail("no se pudo arrancar webrtcbin");
  }
  core->runtime_stop = rt::on_runtime_stop(executor, [weak = std::weak_ptr<Core>(core)] {
    if (auto c = weak.lock()) c->teardown();
  });
  asio::co_spawn(executor, Core::pump(core->events, core->handler), asio::detached);
  if (core->receive_watch.enabled()) {
    const auto period = std::clamp(core->receive_watch.limit() / 4, std::chrono::milliseconds(50),
                                   std::chrono::milliseconds(1000));
    asio::co_spawn(executor, Core::watch_silence(core, period), asio::detached);
  }
  return std::shared_ptr<PeerConnection>(std::make_shared<GstPeer>(std::move(core)));
}

}  // namespace vostel::agent::rtc
