/*
 * Turns the GObject signals of one WebRTC data channel into DataChannelEvent values and sends data
 * the other way. Signal handlers push into an inbox held in a shared ChannelShared, and
 * next_event() pops from it, so a handler never calls the reader directly. Received messages pass
 * through deliver(), which closes the channel once the receive budget is exceeded. Sends, property
 * reads and close() go straight to the GStreamer channel.
 */
#include "rtc/gst_data_channel.hpp"

#include <string>

#include "rtc/gst_promise.hpp"
#include "rtc/rtc_log.hpp"
#include "vostel/runtime/callback_order.hpp"

namespace vostel::agent::rtc {
namespace {

constexpr std::string_view kTarget = "vostel_agent::rtc";

using Box = std::shared_ptr<ChannelShared>;
Box* box(gpointer data) { return static_cast<Box*>(data); }

// The cast drops the signature, so the compiler can't check it: each lambda's parameters must
// match what its signal emits, with the user data last.
template <class Fn>
GCallback gcb(Fn* fn) {
  return reinterpret_cast<GCallback>(fn);
}

void report_open(const Box& s) {
  // Both the on-open handler and the constructor's state check may get here; the exchange lets
  // only the first of them push Opened.
  if (!s->open_reported.exchange(true)) s->events.push({DataChannelEvent::Kind::Opened, false, {}});
}

void deliver(GstWebRTCDataChannel* ch, const Box& s, DataChannelEvent ev) {
  if (s->events.try_push(std::move(ev)) != Inbox<DataChannelEvent>::Pushed::OverBudget) return;
  // Only the first message over budget reports and closes; later ones that don't fit are dropped
  // here without another log line or Error.
  if (s->overrun.exchange(true)) return;
  gchar* label = nullptr;
  g_object_get(ch, "label", &label, nullptr);
  rtc_log_warn(kTarget, "el equipo mandó más de lo que se puede guardar; canal cerrado", {{"canal", label ? label : ""}});
  g_free(label);
  // Error has to go in before report_closed(), which ends the events. The reader is told right
  // away, without waiting for the stack's own on-close.
  s->events.push({DataChannelEvent::Kind::Error, false, {}});
  report_closed(s);
  gst_webrtc_data_channel_close(ch);
}

std::string too_big(std::size_t n) { return "el mensaje de " + std::to_string(n) + " bytes supera el máximo de 65536"; }

// Takes ownership of err: its text is copied out before the error is freed.
Status finish_send(gboolean ok, GError* err) {
  if (ok) return {};
  std::string text = gerror_text(err);
  if (err) g_error_free(err);
  return fail(text);
}

}  // namespace

void report_closed(const Box& s) {
  s->events.push({DataChannelEvent::Kind::Closed, false, {}});
  s->events.end(false);
}

GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<ReceiveBudget> budget)
    : channel_(channel), shared_(std::make_shared<ChannelShared>(std::move(budget))) {
  g_object_ref(channel_);
  connect("on-open", gcb(+[](GstWebRTCDataChannel*, gpointer data) {
            rt::CallbackScope done(data);
            report_open(*box(data));
          }));
  connect("on-close", gcb(+[](GstWebRTCDataChannel*, gpointer data) {
            rt::CallbackScope done(data);
            report_closed(*box(data));
          }));
  connect("on-error", gcb(+[](GstWebRTCDataChannel*, GError*, gpointer data) {
            rt::CallbackScope done(data);
            (*box(data))->events.push({DataChannelEvent::Kind::Error, false, {}});
          }));
  connect("on-message-data", gcb(+[](GstWebRTCDataChannel* ch, GBytes* bytes, gpointer data) {
            rt::CallbackScope done(data);
            DataChannelEvent ev{DataChannelEvent::Kind::Message, true, {}};
            // A null or zero-length payload leaves ev.data empty, and the message is still
            // delivered.
            if (bytes) {
              gsize size = 0;
              auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
              if (p) ev.data.assign(p, p + size);
            }
            deliver(ch, *box(data), std::move(ev));
          }));
  connect("on-message-string", gcb(+[](GstWebRTCDataChannel* ch, gchar* str, gpointer data) {
            rt::CallbackScope done(data);
            DataChannelEvent ev{DataChannelEvent::Kind::Message, false, {}};
            if (str) {
              std::string_view s(str);
              ev.data.assign(s.begin(), s.end());
            }
            deliver(ch, *box(data), std::move(ev));
          }));
  connect("on-buffered-amount-low", gcb(+[](GstWebRTCDataChannel*, gpointer data) {
            rt::CallbackScope done(data);
            (*box(data))->events.push({DataChannelEvent::Kind::BufferedAmountLow, false, {}});
          }));
  // A channel the device opened may be open already when it is announced.
  GstWebRTCDataChannelState state{};
  // Read after the handlers are connected, so an opening in between is not lost: if on-open fires
  // and the state then reads OPEN, open_reported keeps it to one event.
  g_object_get(channel_, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) report_open(shared_);
  else if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) report_closed(shared_);
}

GstDataChannel::~GstDataChannel() {
  // Disconnect while our reference still keeps the channel valid. A handler running on another
  // thread stays safe to finish, since its closure holds its own box.
  for (gulong id : handlers_) g_signal_handler_disconnect(channel_, id);
  g_object_unref(channel_);
}

Result<std::string> GstDataChannel::label() const {
  gchar* label = nullptr;
  g_object_get(channel_, "label", &label, nullptr);
  if (!label) return fail("el canal no tiene etiqueta");
  std::string out(label);
  g_free(label);
  return out;
}

rt::Task<std::optional<DataChannelEvent>> GstDataChannel::next_event() { return shared_->events.pop(); }

Status GstDataChannel::send(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > max_message_bytes) return fail(too_big(bytes.size()));
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, data, &err);
  g_bytes_unref(data);
  return finish_send(ok, err);
}

Status GstDataChannel::send_text(std::string_view text) {
  if (text.size() > max_message_bytes) return fail(too_big(text.size()));
  GError* err = nullptr;
  // A string_view need not end in a NUL, which the C call relies on, hence the copy.
  gboolean ok = gst_webrtc_data_channel_send_string_full(channel_, std::string(text).c_str(), &err);
  return finish_send(ok, err);
}

std::uint64_t GstDataChannel::buffered_amount() const {
  guint64 amount = 0;
  g_object_get(channel_, "buffered-amount", &amount, nullptr);
  return amount;
}

void GstDataChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
  // Variadic arguments are not converted to the property's type, so the width must be exactly 64
  // bits.
  g_object_set(channel_, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

void GstDataChannel::close() { gst_webrtc_data_channel_close(channel_); }

void GstDataChannel::connect(const char* signal, GCallback cb) {
  // Each handler gets its own heap-allocated shared_ptr, freed by the closure's destroy
  // notification below.
  auto* data = new Box(shared_);
  // Must precede the connect, because the signal may fire on another thread before
  // g_signal_connect_data returns.
  rt::callbacks_may_start(data);
  handlers_.push_back(g_signal_connect_data(
      channel_, signal, cb, data,
      [](gpointer data, GClosure*) {
        // The closure goes once no call of it can still run.
        rt::callbacks_stopped(data);
        delete box(data);
      },
      GConnectFlags{}));
}

}  // namespace vostel::agent::rtc
