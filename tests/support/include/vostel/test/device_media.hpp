#pragma once
// The test device's media side: a webrtcbin peer that offers the three data channels and
// one H.264 track per monitor, as the device does. Its signaling goes out through
// callbacks and comes in through methods, so the caller decides how it travels (in
// process, or later through the test signaling server).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/agent/rtc/peer.hpp"
#include "vostel/runtime/error.hpp"
#include "vostel/runtime/queue.hpp"

namespace vostel::test {

// One remote monitor: a solid picture of one colour, sent in the stream "vostel-<name>".
struct DeviceMonitor {
  std::string name;
  std::uint8_t r = 0, g = 0, b = 0;
};

enum class H264Profile { ConstrainedBaseline, High };

// The stack the device's media runs on: webrtcbin, or a headless Chromium page (libwebrtc) whose
// peer connection carries the same channels and one canvas stream of a moving picture per
// monitor, H.264 first. Chromium is /usr/bin/chromium, or VOSTEL_CHROMIUM; it gathers on
// loopback only when allowed a camera, so it is given a fake one.
enum class MediaBackend { GStreamer, Chromium };

// What the screens show: one solid colour each (the default); a small box moving over a still
// background (a picture that changes in a small part); a still picture full of detail; noise that
// changes everywhere every picture.
enum class DeviceContent { Solid, MovingBox, Still, Noise };

struct DeviceMediaConfig {
  std::vector<std::string> channel_labels{"vostel/control", "vostel/input", "vostel/bulk"};
  std::vector<DeviceMonitor> monitors;
  H264Profile profile = H264Profile::ConstrainedBaseline;
  int width = 320;
  int height = 240;
  int fps = 30;
  // vary_size() works: a scaler stands in front of the first monitor's encoder.
  bool resizable = false;
  // The offer's video sections carry the transport-wide congestion-control header extension under
  // this id (0: none), and the pictures' packets carry its sequence numbers.
  unsigned transport_cc_id = 0;
  // The offer's video sections offer NACK and a retransmission format, and lost packets are resent.
  bool retransmission = false;
  // The `drop_video_packet`th video packet (from 1) is lost on its way to the wire, once, after the
  // retransmission store has kept it; 0: none.
  int drop_video_packet = 0;
  // The encoders send a key picture at the start and then only when the viewer asks for one (PLI
  // or FIR), as a libwebrtc sender does; otherwise one every second as well.
  bool key_pictures_on_request = false;
  DeviceContent content = DeviceContent::Solid;
  // Addresses ICE gathers from; empty means VOSTEL_ICE_ADDRESSES, else 127.0.0.1.
  std::vector<std::string> local_addresses;
  // Chromium: the profile and the transport-cc options are the browser's own; vary_size() does nothing.
  MediaBackend backend = MediaBackend::GStreamer;
};

// Called on GStreamer threads: copy and return.
struct DeviceCallbacks {
  std::function<void(std::string sdp)> on_offer;
  std::function<void(std::uint32_t mline_index, std::string candidate)> on_candidate;
  std::function<void(std::string label, std::vector<std::uint8_t> data, bool binary)> on_message;
  // A channel's buffered amount fell to its low threshold (set_buffered_amount_low_threshold).
  std::function<void(std::string label)> on_buffered_amount_low;
  // The viewer left: the first of its channel closes, or its ABORT (once per peer).
  std::function<void()> on_viewer_gone;
  // Chromium only: the sender's statistics once a second, as a JSON object (the video
  // outbound-rtp's bytesSent, framesEncoded, ..., and the path's availableOutgoingBitrate).
  std::function<void(std::string json)> on_sender_stats;
};

class ChromiumMedia;

class DeviceMedia {
public:
  // Builds the peer and makes the offer; `on_offer` gets it once it is the local description.
  static Result<std::unique_ptr<DeviceMedia>> start(DeviceMediaConfig config, DeviceCallbacks callbacks);
  ~DeviceMedia();
  DeviceMedia(const DeviceMedia&) = delete;
  DeviceMedia& operator=(const DeviceMedia&) = delete;

  void set_answer(const std::string& sdp);
  void add_candidate(std::uint32_t mline_index, const std::string& candidate);

  // Blocks the calling (test) thread until every channel is open, or the timeout.
  bool wait_open(std::chrono::milliseconds timeout);
  Status send(std::string_view label, std::span<const std::uint8_t> bytes);
  Status send_text(std::string_view label, std::string_view text);
  std::uint64_t buffered_amount(std::string_view label);
  void set_buffered_amount_low_threshold(std::string_view label, std::uint64_t bytes);
  void close_channel(std::string_view label);
  // When the device first saw the viewer leave (a channel closed from the viewer's side, or the
  // association aborted); none when that did not happen within `timeout`.
  std::optional<std::chrono::steady_clock::time_point> wait_viewer_gone(std::chrono::milliseconds timeout);
  // The next `pictures` pictures of the first monitor each have a size other than the one before
  // (each size a new key picture), or all `width` x `height` when given; the configured size comes
  // back after them.
  void vary_size(int pictures, int width = 0, int height = 0);
  // RTCP feedback the device has received from the viewer: transport-wide congestion-control
  // reports (RTPFB format 15) and generic NACKs (RTPFB format 1).
  std::uint64_t transport_cc_feedback() const;
  std::uint64_t nacks_received() const;
  // The sequence number of the packet drop_video_packet lost, once it has been.
  std::optional<std::uint16_t> dropped_sequence() const;
  // The viewer's requests for a key picture that reached the device so far.
  struct KeyPictureRequests {
    std::uint64_t pli = 0;
    std::uint64_t fir = 0;
  };
  KeyPictureRequests key_picture_requests() const;
  // Tears the peer down at once, as a device that vanishes.
  void stop();
  // Closes the peer as most WebRTC stacks do: an SCTP ABORT goes to the viewer, then the peer is
  // torn down. False when no ABORT could be sent (no association yet).
  bool close_peer();

  struct Impl;

private:
  explicit DeviceMedia(std::unique_ptr<Impl> impl);
  explicit DeviceMedia(std::unique_ptr<ChromiumMedia> chromium);
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<ChromiumMedia> chromium_;
};

// Device-to-viewer signaling as items on a queue.
struct DeviceSignal {
  enum class Kind { Offer, Candidate } kind = Kind::Offer;
  std::string text;
  std::uint32_t mline_index = 0;
};
// Callbacks that put the device's offer and candidates on `tx` (without blocking).
DeviceCallbacks signals_to(rt::Sender<DeviceSignal> tx, DeviceCallbacks base = {});

// Answers the device with `peer`, in signaling order: the offer is set, answered and the
// answer given to the device; candidates are added. Ends with the queue or on an error.
rt::Task<Status> answer_device(rt::Receiver<DeviceSignal> signals, std::shared_ptr<agent::rtc::PeerConnection> peer,
                               DeviceMedia* device, std::function<std::string(std::string)> rewrite_offer = {});

}  // namespace vostel::test
