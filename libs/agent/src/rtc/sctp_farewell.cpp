#include "rtc/sctp_farewell.hpp"

#include <string_view>

#include "vostel/agent/rtc/sctp_abort.hpp"
#include "vostel/runtime/callback_order.hpp"

namespace vostel::agent::rtc {

SctpFarewell::~SctpFarewell() {
  if (sctp_src_) gst_object_unref(sctp_src_);
  if (wire_pad_) gst_object_unref(wire_pad_);
}

void SctpFarewell::watch(GstElement* element) {
  GstElementFactory* f = gst_element_get_factory(element);
  if (!f) return;
  const std::string_view factory(GST_OBJECT_NAME(f));
  const bool sctp = factory == "sctpenc";
  if (!sctp && factory != "nicesink") return;
  GstPad* pad = gst_element_get_static_pad(element, sctp ? "src" : "sink");
  if (!pad) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, sctp ? &SctpFarewell::on_sctp_packet : &SctpFarewell::on_wire_record,
                    this, nullptr);
  std::lock_guard lock(mutex_);
  if (sctp && !sctp_src_) sctp_src_ = pad;
  else gst_object_unref(pad);
}

std::uint64_t SctpFarewell::packets_out() {
  std::lock_guard lock(mutex_);
  return sctp_packets_;
}

// On sctpenc's streaming thread (or the closing thread, for the ABORT): plain SCTP, before DTLS.
GstPadProbeReturn SctpFarewell::on_sctp_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<SctpFarewell*>(data);
  rt::CallbackScope done(self->key_);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  std::lock_guard lock(self->mutex_);
  if (self->aborting_ && buffer != self->abort_) return GST_PAD_PROBE_DROP;
  ++self->sctp_packets_;
  std::array<std::uint8_t, 12> header{};
  // An INIT carries a zero tag; any later packet carries the one the device expects.
  if (buffer && gst_buffer_extract(buffer, 0, header.data(), header.size()) == header.size() &&
      (header[4] | header[5] | header[6] | header[7]) != 0) {
    self->header_ = header;
    self->have_header_ = true;
  }
  return GST_PAD_PROBE_OK;
}

// On the ICE sink's streaming thread. Each SCTP packet leaves as one DTLS application-data
// record (content type 23; SRTP and RTCP start at 128 or above), in order.
GstPadProbeReturn SctpFarewell::on_wire_record(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<SctpFarewell*>(data);
  rt::CallbackScope done(self->key_);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  std::uint8_t first = 0;
  if (!buffer || gst_buffer_extract(buffer, 0, &first, 1) != 1 || first != 23) return GST_PAD_PROBE_OK;
  std::lock_guard lock(self->mutex_);
  ++self->wire_records_;
  if (self->aborting_ && !self->abort_left_ && self->wire_records_ >= self->abort_packet_) {
    self->abort_left_ = true;
    self->wire_pad_ = GST_PAD(gst_object_ref(pad));
  }
  return GST_PAD_PROBE_OK;
}

bool SctpFarewell::send_abort() {
  GstPad* src = nullptr;
  GstBuffer* buffer = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (aborting_ || !sctp_src_ || !have_header_) return false;
    auto packet = sctp_abort_like(header_);
    if (!packet) return false;
    buffer = gst_buffer_new_memdup(packet->data(), packet->size());
    abort_ = buffer;
    aborting_ = true;
    abort_packet_ = sctp_packets_ + 1;
    src = GST_PAD(gst_object_ref(sctp_src_));
  }
  // The peer's chain takes its stream lock, so this push queues behind the packet sctpenc's
  // own thread may be pushing; every packet after it is dropped by the probe.
  const GstFlowReturn flow = gst_pad_push(src, buffer);
  gst_object_unref(src);
  return flow == GST_FLOW_OK;
}

bool SctpFarewell::abort_left() {
  std::lock_guard lock(mutex_);
  return abort_left_;
}

void SctpFarewell::finish_abort() {
  GstPad* pad = nullptr;
  {
    std::lock_guard lock(mutex_);
    std::swap(pad, wire_pad_);
  }
  if (!pad) return;
  // The probe saw the record on its way in; the sink holds the pad's stream lock until it has sent it.
  GST_PAD_STREAM_LOCK(pad);
  GST_PAD_STREAM_UNLOCK(pad);
  gst_object_unref(pad);
}

}  // namespace vostel::agent::rtc
