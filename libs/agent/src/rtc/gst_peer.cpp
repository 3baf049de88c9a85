// The peer connection over GStreamer's webrtcbin. webrtcbin runs its signals and promise
// callbacks on its own thread and its media on streaming threads; every callback here
// copies what it needs, hands it to the runtime without blocking and returns.

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <variant>

#include "rtc/gst_support.hpp"
#include "rtc/inbox.hpp"
#include "rtc/rtc_log.hpp"
#include "rtc/sdp_bundle.hpp"
#include "vostel/agent/rtc/peer.hpp"

namespace vostel::agent::rtc {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxMessage = max_message_bytes;
constexpr std::string_view kTarget = "vostel_agent::rtc";

template <class Fn>
GCallback gcb(Fn* fn) {
  return reinterpret_cast<GCallback>(fn);
}

// ---- promises --------------------------------------------------------------------------

// A promise's outcome reaches its waiter exactly once: replied, interrupted, or dropped
// by webrtcbin (the destroy notify), or cut short by teardown.
struct PromiseState {
  std::atomic<bool> fired{false};
  std::function<void(GstPromise*)> done;
  void fire(GstPromise* p) {
    if (!fired.exchange(true)) done(p);
  }
};

// Resumes the awaiting coroutine on its own executor with the value passed to `complete`.
template <class T>
rt::Task<T> await_completion(std::function<void(std::function<void(T)>)>& start) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [&start](auto handler) {
        // The completion may resume the coroutine (and free its frame) on another thread
        // before this returns: keep what is still used here off the frame.
        auto run = std::make_shared<std::function<void(std::function<void(T)>)>>(std::move(start));
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        (*run)([ex, h](T value) {
          asio::post(ex, [h, value = std::move(value)]() mutable { std::move (*h)(std::move(value)); });
        });
      },
      asio::use_awaitable);
}

std::string gerror_text(GError* err) { return err && err->message ? std::string(err->message) : std::string("error desconocido"); }

// The error carried by a promise reply, if any.
std::optional<std::string> reply_error(const GstStructure* reply) {
  if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* err = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
  std::string text = gerror_text(err);
  if (err) g_error_free(err);
  return text;
}

Result<GstSDPMessage*> parse_sdp_message(std::string_view text) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(std::string(text).c_str(), &msg) != GST_SDP_OK || !msg)
    return fail("no se pudo leer el SDP");
  // The parser takes almost anything; a description needs at least its version line.
  if (!gst_sdp_message_get_version(msg) || gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return fail("el SDP no tiene versión o no tiene medios");
  }
  return msg;
}

std::string sdp_text(GstWebRTCSessionDescription* desc) {
  if (!desc || !desc->sdp) return {};
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// ---- data channels ----------------------------------------------------------------------

// webrtcbin emits every received message on its one "pc" thread and queues behind it
// without bound (measured: blocking in on-message-data, or in a probe on sctpdec's source
// pads, leaves the device sending at full speed while webrtcbin's or sctpdec's own queue
// grows), so waiting there bounds nothing and stalls every other event of the connection.
// Received messages therefore count against a hard per-connection budget instead; a
// channel that overruns it is closed with an error.
struct ChannelShared {
  explicit ChannelShared(std::shared_ptr<ReceiveBudget> budget) : events(std::move(budget)) {}
  Inbox<DataChannelEvent> events;
  std::atomic<bool> open_reported{false};
  std::atomic<bool> overrun{false};
};

class GstDataChannel final : public DataChannel {
public:
  GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<ReceiveBudget> budget)
      : channel_(channel), shared_(std::make_shared<ChannelShared>(std::move(budget))) {
    g_object_ref(channel_);
    connect("on-open", gcb(+[](GstWebRTCDataChannel*, gpointer data) { report_open(*box(data)); }));
    connect("on-close", gcb(+[](GstWebRTCDataChannel*, gpointer data) {
              auto& s = *box(data);
              s->events.push({DataChannelEvent::Kind::Closed, false, {}});
              s->events.end(false);
            }));
    connect("on-error", gcb(+[](GstWebRTCDataChannel*, GError*, gpointer data) {
              (*box(data))->events.push({DataChannelEvent::Kind::Error, false, {}});
            }));
    connect("on-message-data", gcb(+[](GstWebRTCDataChannel* ch, GBytes* bytes, gpointer data) {
              DataChannelEvent ev{DataChannelEvent::Kind::Message, true, {}};
              if (bytes) {
                gsize size = 0;
                auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
                if (p) ev.data.assign(p, p + size);
              }
              deliver(ch, *box(data), std::move(ev));
            }));
    connect("on-message-string", gcb(+[](GstWebRTCDataChannel* ch, gchar* str, gpointer data) {
              DataChannelEvent ev{DataChannelEvent::Kind::Message, false, {}};
              if (str) {
                std::string_view s(str);
                ev.data.assign(s.begin(), s.end());
              }
              deliver(ch, *box(data), std::move(ev));
            }));
    connect("on-buffered-amount-low", gcb(+[](GstWebRTCDataChannel*, gpointer data) {
              (*box(data))->events.push({DataChannelEvent::Kind::BufferedAmountLow, false, {}});
            }));
    // A channel the device opened may be open already when it is announced.
    GstWebRTCDataChannelState state{};
    g_object_get(channel_, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) report_open(shared_);
    else if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
      shared_->events.push({DataChannelEvent::Kind::Closed, false, {}});
      shared_->events.end(false);
    }
  }

  ~GstDataChannel() override {
    for (gulong id : handlers_) g_signal_handler_disconnect(channel_, id);
    g_object_unref(channel_);
  }

  std::weak_ptr<ChannelShared> shared() const { return shared_; }

  Result<std::string> label() const override {
    gchar* label = nullptr;
    g_object_get(channel_, "label", &label, nullptr);
    if (!label) return fail("el canal no tiene etiqueta");
    std::string out(label);
    g_free(label);
    return out;
  }

  rt::Task<std::optional<DataChannelEvent>> next_event() override { return shared_->events.pop(); }

  Status send(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() > kMaxMessage) return fail(too_big(bytes.size()));
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, data, &err);
    g_bytes_unref(data);
    return finish_send(ok, err);
  }

  Status send_text(std::string_view text) override {
    if (text.size() > kMaxMessage) return fail(too_big(text.size()));
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_string_full(channel_, std::string(text).c_str(), &err);
    return finish_send(ok, err);
  }

  std::uint64_t buffered_amount() const override {
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
  }

  void set_buffered_amount_low_threshold(std::uint64_t bytes) override {
    g_object_set(channel_, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
  }

  void close() override { gst_webrtc_data_channel_close(channel_); }

private:
  using Box = std::shared_ptr<ChannelShared>;
  static Box* box(gpointer data) { return static_cast<Box*>(data); }

  static void deliver(GstWebRTCDataChannel* ch, const Box& s, DataChannelEvent ev) {
    if (s->events.try_push(std::move(ev)) != Inbox<DataChannelEvent>::Pushed::OverBudget) return;
    if (s->overrun.exchange(true)) return;
    gchar* label = nullptr;
    g_object_get(ch, "label", &label, nullptr);
    rtc_log_warn(kTarget, "el equipo mandó más de lo que se puede guardar; canal cerrado",
                 {{"canal", label ? label : ""}});
    g_free(label);
    s->events.push({DataChannelEvent::Kind::Error, false, {}});
    s->events.push({DataChannelEvent::Kind::Closed, false, {}});
    s->events.end(false);
    gst_webrtc_data_channel_close(ch);
  }

  static void report_open(const Box& s) {
    if (!s->open_reported.exchange(true)) s->events.push({DataChannelEvent::Kind::Opened, false, {}});
  }

  static std::string too_big(std::size_t n) {
    return "el mensaje de " + std::to_string(n) + " bytes supera el máximo de 65536";
  }

  static Status finish_send(gboolean ok, GError* err) {
    if (ok) return {};
    std::string text = gerror_text(err);
    if (err) g_error_free(err);
    return fail(text);
  }

  void connect(const char* signal, GCallback cb) {
    handlers_.push_back(g_signal_connect_data(
        channel_, signal, cb, new Box(shared_), [](gpointer data, GClosure*) { delete box(data); }, GConnectFlags{}));
  }

  GstWebRTCDataChannel* channel_;
  Box shared_;
  std::vector<gulong> handlers_;
};

// ---- the connection ---------------------------------------------------------------------

using PeerEvent = std::variant<std::shared_ptr<DataChannel>, LocalIceCandidate, IceConnectionState, RemoteTrack>;

struct TrackSink {
  std::mutex mutex;
  std::optional<rt::Sender<RtpPacket>> tx;
};

// webrtcbin numbers its states differently (failed before disconnected): go by name.
IceConnectionState map_state_nick(GType type, int state) {
  GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
  GEnumValue* value = g_enum_get_value(klass, state);
  std::string_view nick = value && value->value_nick ? value->value_nick : "";
  g_type_class_unref(klass);
  if (nick == "new") return IceConnectionState::New;
  if (nick == "connecting") return IceConnectionState::Checking;
  if (nick == "checking") return IceConnectionState::Checking;
  if (nick == "connected") return IceConnectionState::Connected;
  if (nick == "completed") return IceConnectionState::Completed;
  if (nick == "disconnected") return IceConnectionState::Disconnected;
  if (nick == "failed") return IceConnectionState::Failed;
  if (nick == "closed") return IceConnectionState::Closed;
  return IceConnectionState::Unspecified;
}

bool ended_state(IceConnectionState s) { return static_cast<int>(s) > static_cast<int>(IceConnectionState::Completed); }

// webrtcbin 1.22 derives its ICE connection state from the media transceivers only: on a
// connection with data channels alone it stays "new" for good, and only the peer
// connection state follows the transport. The reported state is the ICE state, or the
// peer connection's where the ICE state says nothing or has not seen the end yet.
IceConnectionState merged_state(IceConnectionState ice, IceConnectionState pc) {
  if (ice == IceConnectionState::New || (ended_state(pc) && !ended_state(ice))) return pc;
  return ice;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// "stun:host:port" -> "stun://host:port"; TURN URLs carry the percent-encoded credentials.
std::optional<std::string> gst_ice_url(std::string_view url, const IceServerConfig* creds) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (rest.empty()) return std::nullopt;
  std::string out = scheme + "://";
  if (creds) out += percent_encode(creds->username) + ":" + percent_encode(creds->credential) + "@";
  out += rest;
  return out;
}

struct Core {
  rt::Executor executor;
  std::shared_ptr<PeerHandler> handler;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::vector<gulong> webrtc_handlers;
  std::shared_ptr<Inbox<PeerEvent>> events = std::make_shared<Inbox<PeerEvent>>();
  std::size_t rtp_capacity = 512;
  std::shared_ptr<ReceiveBudget> receive_budget;
  std::chrono::milliseconds silence_limit{0};
  // Time of the last packet from the device, once remote video flows (0 before).
  std::atomic<std::int64_t> last_received_ns{0};
  std::atomic<bool> receive_watch_armed{false};

  std::mutex mutex;  // guards the members below
  std::atomic<bool> closed{false};
  std::once_flag teardown_once;
  std::vector<std::weak_ptr<ChannelShared>> channels;
  std::vector<std::unique_ptr<TrackSink>> tracks;
  std::vector<std::weak_ptr<PromiseState>> promises;
  std::vector<std::string> local_mids;
  std::string remote_sdp;
  IceConnectionState reported_state = IceConnectionState::New;
  bool silence_reported = false;

  ~Core() {
    if (pipeline) gst_object_unref(pipeline);
  }

  GstPromise* make_promise(std::function<void(GstPromise*)> done) {
    auto state = std::make_shared<PromiseState>();
    state->done = std::move(done);
    {
      std::lock_guard lock(mutex);
      std::erase_if(promises, [](auto& w) { return w.expired(); });
      promises.push_back(state);
    }
    using Box = std::shared_ptr<PromiseState>;
    return gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) { (*static_cast<Box*>(data))->fire(p); }, new Box(state),
        [](gpointer data) {
          auto* b = static_cast<Box*>(data);
          (*b)->fire(nullptr);
          delete b;
        });
  }

  // Runs a webrtcbin action with a promise and gives back the reply's error or, through
  // `take`, what the caller wants from the reply.
  // Arguments by reference to the caller's named values: g++ 12 mishandles temporaries
  // that live across a co_await.
  template <class T>
  rt::Task<Result<T>> call(const std::function<void(GstPromise*)>& emit_ref,
                           const std::function<Result<T>(const GstStructure*)>& take_ref) {
    if (closed) co_return fail("la conexión está cerrada");
    auto emit = emit_ref;
    auto take = take_ref;
    std::function<void(std::function<void(Result<T>)>)> start = [this, emit, take](std::function<void(Result<T>)> complete) {
      GstPromise* promise = make_promise([complete, take](GstPromise* p) {
        if (!p) return complete(fail("la conexión está cerrada"));
        if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return complete(fail("la operación se interrumpió"));
        const GstStructure* reply = gst_promise_get_reply(p);
        if (auto err = reply_error(reply)) return complete(fail(*err));
        complete(take(reply));
      });
      emit(promise);
      gst_promise_unref(promise);
    };
    co_return co_await await_completion<Result<T>>(start);
  }

  void post(PeerEvent ev) {
    if (!closed) events->push(std::move(ev));
  }

  // Handles the stack's events on the runtime, one callback task at a time.
  static rt::Task<void> pump(std::shared_ptr<Inbox<PeerEvent>> events, std::shared_ptr<PeerHandler> handler) {
    while (auto ev = co_await events->pop()) {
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

  void on_state_change() {
    GstWebRTCICEConnectionState ice{};
    GstWebRTCPeerConnectionState pc{};
    g_object_get(webrtc, "ice-connection-state", &ice, "connection-state", &pc, nullptr);
    report_state(merged_state(map_state_nick(GST_TYPE_WEBRTC_ICE_CONNECTION_STATE, ice),
                              map_state_nick(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE, pc)));
  }

  void report_state(IceConnectionState state) {
    {
      std::lock_guard lock(mutex);
      if (state == reported_state) return;
      reported_state = state;
    }
    post(state);
  }

  // Every packet from the device (DTLS, SRTP, SRTCP) passes nicesrc; STUN stays inside the
  // ICE agent.
  void watch_received_packets() {
    if (silence_limit.count() == 0 || receive_watch_armed.exchange(true)) return;
    last_received_ns = now_ns();
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* el = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* f = gst_element_get_factory(el);
      if (f && std::string_view(GST_OBJECT_NAME(f)) == "nicesrc") {
        if (GstPad* pad = gst_element_get_static_pad(el, "src")) {
          gst_pad_add_probe(
              pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
              [](GstPad*, GstPadProbeInfo*, gpointer d) {
                static_cast<std::atomic<std::int64_t>*>(d)->store(now_ns(), std::memory_order_relaxed);
                return GST_PAD_PROBE_OK;
              },
              &last_received_ns, nullptr);
          gst_object_unref(pad);
        }
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  void check_silence() {
    if (closed || !receive_watch_armed) return;
    const std::int64_t silent = now_ns() - last_received_ns.load(std::memory_order_relaxed);
    if (silent < std::chrono::duration_cast<std::chrono::nanoseconds>(silence_limit).count()) return;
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
    }
    post(std::shared_ptr<DataChannel>(std::move(dc)));
  }

  // The stream id of a received pad's m-line: first value of its msid, else its mid.
  // webrtcbin 1.22 may give a bundled pad the transceiver of another m-line, so the m-line
  // is found by the pad's SSRC (the offer's a=ssrc lines), then by its payload type, and
  // only then by the transceiver.
  std::string stream_id_of(GstPad* pad, guint transceiver_mline) {
    std::string sdp;
    {
      std::lock_guard lock(mutex);
      sdp = remote_sdp;
    }
    auto msg = parse_sdp_message(sdp);
    if (!msg) return {};
    guint ssrc = 0;
    gint pt = -1;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      if (const GstStructure* st = gst_caps_get_structure(caps, 0)) {
        gst_structure_get_uint(st, "ssrc", &ssrc);
        gst_structure_get_int(st, "payload", &pt);
      }
      gst_caps_unref(caps);
    }
    const guint n = gst_sdp_message_medias_len(*msg);
    std::optional<guint> mline;
    const std::string ssrc_prefix = std::to_string(ssrc) + " ";
    for (guint i = 0; i < n && !mline && ssrc; ++i) {
      const GstSDPMedia* media = gst_sdp_message_get_media(*msg, i);
      for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
        if (attr->key && attr->value && std::string_view(attr->key) == "ssrc" &&
            std::string_view(attr->value).starts_with(ssrc_prefix))
          mline = i;
      }
    }
    const std::string pt_text = std::to_string(pt);
    for (guint i = 0; i < n && !mline && pt >= 0; ++i) {
      const GstSDPMedia* media = gst_sdp_message_get_media(*msg, i);
      for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f)
        if (pt_text == gst_sdp_media_get_format(media, f)) mline = i;
    }
    guint index = mline.value_or(transceiver_mline);
    std::string out;
    if (index < n) {
      const GstSDPMedia* media = gst_sdp_message_get_media(*msg, index);
      if (const gchar* msid = gst_sdp_media_get_attribute_val(media, "msid")) {
        std::string_view v(msid);
        out = std::string(v.substr(0, v.find(' ')));
      } else if (const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid")) {
        out = mid;
      }
    }
    gst_sdp_message_free(*msg);
    return out;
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
    auto [tx, rx] = rt::make_queue<RtpPacket>(rtp_capacity);
    auto sink = std::make_unique<TrackSink>();
    sink->tx = std::move(tx);

    GstElement* appsink = gst_element_factory_make("appsink", nullptr);
    g_object_set(appsink, "sync", FALSE, "async", FALSE, "max-buffers", 64u, "drop", TRUE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* s, gpointer data) -> GstFlowReturn {
      GstSample* sample = gst_app_sink_pull_sample(s);
      if (!sample) return GST_FLOW_OK;
      RtpPacket packet;
      if (GstBuffer* buf = gst_sample_get_buffer(sample)) {
        GstMapInfo map;
        if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
          packet.bytes.assign(map.data, map.data + map.size);
          gst_buffer_unmap(buf, &map);
        }
      }
      gst_sample_unref(sample);
      auto* ts = static_cast<TrackSink*>(data);
      std::lock_guard lock(ts->mutex);
      if (ts->tx) (void)ts->tx->try_send(std::move(packet));  // a full queue drops the packet
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, sink.get(), nullptr);
    gst_bin_add(GST_BIN(pipeline), appsink);
    gst_element_sync_state_with_parent(appsink);
    GstPad* sinkpad = gst_element_get_static_pad(appsink, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
    {
      std::lock_guard lock(mutex);
      tracks.push_back(std::move(sink));
    }
    watch_received_packets();
    post(RemoteTrack{stream_id_of(pad, mline), std::move(rx)});
  }

  // Flushing sctpenc first releases a sender blocked on a full association, which would
  // otherwise hold the state change to NULL.
  void flush_sctp() {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* el = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* f = gst_element_get_factory(el);
      if (f && std::string_view(GST_OBJECT_NAME(f)) == "sctpenc") {
        GstIterator* pads = gst_element_iterate_sink_pads(el);
        GValue pv = G_VALUE_INIT;
        while (gst_iterator_next(pads, &pv) == GST_ITERATOR_OK) {
          gst_pad_send_event(GST_PAD(g_value_get_object(&pv)), gst_event_new_flush_start());
          g_value_reset(&pv);
        }
        g_value_unset(&pv);
        gst_iterator_free(pads);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  void teardown() {
    std::call_once(teardown_once, [this] {
      closed = true;
      events->end(true);
      flush_sctp();
      gst_element_set_state(pipeline, GST_STATE_NULL);
      for (gulong id : webrtc_handlers) g_signal_handler_disconnect(webrtc, id);
      webrtc_handlers.clear();
      std::vector<std::shared_ptr<PromiseState>> pending;
      std::vector<std::shared_ptr<ChannelShared>> open_channels;
      {
        std::lock_guard lock(mutex);
        for (auto& w : promises)
          if (auto p = w.lock()) pending.push_back(std::move(p));
        for (auto& w : channels)
          if (auto c = w.lock()) open_channels.push_back(std::move(c));
        for (auto& t : tracks) {
          std::lock_guard tl(t->mutex);
          t->tx.reset();
        }
      }
      for (auto& p : pending) p->fire(nullptr);
      for (auto& c : open_channels) c->events.end(false);
    });
  }
};

class GstPeer final : public PeerConnection {
public:
  explicit GstPeer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~GstPeer() override { core_->teardown(); }

  rt::Task<Status> set_remote_offer(std::string offered) override {
    std::string sdp = unify_bundle_credentials(offered);
    auto msg = parse_sdp_message(sdp);
    if (!msg) co_return fail(msg.error());
    {
      std::lock_guard lock(core_->mutex);
      core_->remote_sdp = sdp;
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, *msg);
    std::function<void(GstPromise*)> emit = [this, desc](GstPromise* p) {
      g_signal_emit_by_name(core_->webrtc, "set-remote-description", desc, p);
    };
    std::function<Result<bool>(const GstStructure*)> take = [](const GstStructure*) -> Result<bool> { return true; };
    auto r = co_await core_->call<bool>(emit, take);
    gst_webrtc_session_description_free(desc);
    if (!r) co_return fail(r.error());
    co_return Status{};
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
    std::vector<std::string> mids;
    for (guint i = 0; i < gst_sdp_message_medias_len(*msg); ++i) {
      const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(*msg, i), "mid");
      mids.emplace_back(mid ? mid : "");
    }
    {
      std::lock_guard lock(core_->mutex);
      core_->local_mids = std::move(mids);
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, *msg);
    std::function<void(GstPromise*)> emit = [this, desc](GstPromise* p) {
      g_signal_emit_by_name(core_->webrtc, "set-local-description", desc, p);
    };
    std::function<Result<bool>(const GstStructure*)> take = [](const GstStructure*) -> Result<bool> { return true; };
    auto r = co_await core_->call<bool>(emit, take);
    gst_webrtc_session_description_free(desc);
    if (!r) co_return fail(r.error());
    co_return Status{};
  }

  rt::Task<Status> add_remote_candidate(std::string candidate, std::optional<std::string> sdp_mid,
                                        std::optional<std::uint32_t> sdp_mline_index) override {
    if (core_->closed) co_return fail("la conexión está cerrada");
    std::string_view line(candidate);
    if (line.starts_with("a=")) line.remove_prefix(2);
    if (!line.starts_with("candidate:")) co_return fail("no es una línea de candidato");
    guint mline = 0;
    if (sdp_mline_index) {
      mline = *sdp_mline_index;
    } else if (sdp_mid) {
      std::string sdp;
      {
        std::lock_guard lock(core_->mutex);
        sdp = core_->remote_sdp;
      }
      if (auto msg = parse_sdp_message(sdp)) {
        for (guint i = 0; i < gst_sdp_message_medias_len(*msg); ++i) {
          const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(*msg, i), "mid");
          if (mid && *sdp_mid == mid) {
            mline = i;
            break;
          }
        }
        gst_sdp_message_free(*msg);
      }
    }
    {
      std::lock_guard lock(core_->mutex);
      if (core_->remote_sdp.empty()) co_return fail("no hay descripción remota");
    }
    g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", mline, std::string(line).c_str());
    co_return Status{};
  }

  std::optional<std::string> local_description() const override { return description("local-description"); }
  std::optional<std::string> remote_description() const override { return description("remote-description"); }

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
    core_->teardown();
    co_return Status{};
  }

private:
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
  auto core = std::make_shared<Core>();
  core->executor = executor;
  core->handler = handler ? std::move(handler) : std::make_shared<PeerHandler>();
  core->rtp_capacity = config.rtp_queue_capacity ? config.rtp_queue_capacity : 1;
  core->receive_budget = std::make_shared<ReceiveBudget>(config.receive_buffer_limit);
  core->silence_limit = config.silence_limit;
  core->pipeline = gst_pipeline_new(nullptr);
  core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!core->pipeline || !core->webrtc) {
    if (core->webrtc) gst_object_unref(core->webrtc);
    return fail("no se pudo crear webrtcbin");
  }
  gst_object_ref_sink(core->pipeline);
  gst_bin_add(GST_BIN(core->pipeline), core->webrtc);
  drop_bus_messages(core->pipeline);
  g_object_set(core->webrtc, "latency", 0u, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  configure_ice_agent(core->webrtc, config.local_addresses);

  bool have_stun = false;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      if (url.starts_with("stun:") || url.starts_with("stuns:")) {
        if (have_stun) continue;  // webrtcbin takes one STUN server
        if (auto u = gst_ice_url(url, nullptr)) {
          g_object_set(core->webrtc, "stun-server", u->c_str(), nullptr);
          have_stun = true;
        }
      } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
        if (auto u = gst_ice_url(url, &server)) {
          gboolean ok = FALSE;
          g_signal_emit_by_name(core->webrtc, "add-turn-server", u->c_str(), &ok);
        }
      }
    }
  }

  Core* c = core.get();
  auto on = [&](const char* signal, GCallback cb) {
    core->webrtc_handlers.push_back(g_signal_connect(core->webrtc, signal, cb, c));
  };
  on("on-ice-candidate", gcb(+[](GstElement*, guint mline, gchar* cand, gpointer d) {
       static_cast<Core*>(d)->on_ice_candidate(mline, cand);
     }));
  on("notify::ice-connection-state",
     gcb(+[](GstElement*, GParamSpec*, gpointer d) { static_cast<Core*>(d)->on_state_change(); }));
  on("notify::connection-state",
     gcb(+[](GstElement*, GParamSpec*, gpointer d) { static_cast<Core*>(d)->on_state_change(); }));
  on("on-data-channel", gcb(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
       static_cast<Core*>(d)->on_data_channel(ch);
     }));
  on("pad-added", gcb(+[](GstElement*, GstPad* pad, gpointer d) { static_cast<Core*>(d)->on_pad_added(pad); }));

  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    core->teardown();
    return fail("no se pudo arrancar webrtcbin");
  }
  asio::co_spawn(executor, Core::pump(core->events, core->handler), asio::detached);
  if (core->silence_limit.count() > 0)
    asio::co_spawn(executor, Core::watch_silence(core, std::clamp(core->silence_limit / 4, std::chrono::milliseconds(50),
                                                                   std::chrono::milliseconds(1000))),
                   asio::detached);
  return std::shared_ptr<PeerConnection>(std::make_shared<GstPeer>(std::move(core)));
}

}  // namespace vostel::agent::rtc
