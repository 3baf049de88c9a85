#pragma once
// How a closing viewer tells the device it left. webrtcbin has no orderly shutdown of the SCTP
// association: setting the pipeline to NULL sends nothing, and the device would notice only when
// its consent checks fail half a minute later. So the peer, once its channels are closed (each a
// stream reset the device reports as the channel closing), pushes an ABORT of its own after the
// association's last packet and waits until it has reached the ICE sink.
//
// The probes run on streaming threads and take only this object's mutex; the caller's callback
// key covers them (they stop with the pipeline).

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace vostel::agent::rtc {

class SctpFarewell {
public:
  explicit SctpFarewell(void* callback_key) : key_(callback_key) {}
  ~SctpFarewell();
  SctpFarewell(const SctpFarewell&) = delete;
  SctpFarewell& operator=(const SctpFarewell&) = delete;

  // Every element added to the pipeline: sctpenc's packets and the ICE sink's records are watched.
  void watch(GstElement* element);

  // SCTP packets that have left sctpenc so far: a closing peer waits for them to stop.
  std::uint64_t packets_out();

  // Pushes the ABORT after every packet already out; false when no association was seen.
  // Later packets of the association are dropped.
  bool send_abort();

  // True once the ABORT has been handed to the ICE sink.
  bool abort_left();

  // Once it has been handed over: waits until the sink has sent it (stopped first, it would drop it).
  void finish_abort();

private:
  static GstPadProbeReturn on_sctp_packet(GstPad*, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn on_wire_record(GstPad* pad, GstPadProbeInfo* info, gpointer data);

  void* key_;
  std::mutex mutex_;
  GstPad* sctp_src_ = nullptr;  // sctpenc's source pad, held
  GstPad* wire_pad_ = nullptr;  // the ICE sink pad the ABORT went through, held
  std::array<std::uint8_t, 12> header_{};  // the last packet's ports and verification tag
  bool have_header_ = false;
  GstBuffer* abort_ = nullptr;  // identity only: the buffer pushed, never dereferenced
  bool aborting_ = false;
  bool abort_left_ = false;
  std::uint64_t sctp_packets_ = 0;
  std::uint64_t wire_records_ = 0;
  std::uint64_t abort_packet_ = 0;
};

}  // namespace vostel::agent::rtc
