#pragma once
// A whole test device for end-to-end tests: it registers with a (test) signaling server as a
// device, answers "connect_request", offers its media and data channels (DeviceMedia), relays ICE
// candidates, runs the host side of the handshake and then speaks the sealed peer protocol:
// authentication challenge, "session.ready", notices, statistics, terminals (echo), clipboard,
// file listing, uploads and downloads, and TCP tunnels. Everything it receives is recorded, so a
// test can wait for a message and check its payload; actions let a test make the device send,
// close a channel, vanish, close its peer connection, or end the session through signaling.
//
//   SignalingServer server;
//   auto device = TestDevice::start(server.url(), {}).value();
//   ... the viewer connects to device->id() with password "secreto" ...
//   auto term = device->wait_for("term.open");
//
// Every connect_request starts a new session (a reconnection gets a fresh peer and handshake);
// `configure` changes what the next session does. A request that came by a one-time code (see
// SignalingServer::add_one_time_code) is challenged for that code instead of the password.
// The server must outlive the device.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vostel/crypto/auth.hpp"
#include "vostel/crypto/identity.hpp"
#include "vostel/runtime/error.hpp"
#include "vostel/test/device_media.hpp"

namespace vostel::test {

// How the device behaves in the handshake.
enum class HandshakeScript {
  Correct,
  BadSignature,   // the response's signature has one bit flipped
  WrongBinding,   // signs a transcript bound to other capabilities than its connect_response's
  NoResponse,     // reads the viewer's HandshakeInit and never answers
  IceLost,        // tears its peer down instead of answering (the viewer loses ICE)
  ChannelClosed,  // closes its control channel instead of answering
  PeerGone,       // sends "peer_gone" through signaling instead of answering
};

// What the offer's "a=fingerprint" lines name (the device's own stack accepts any viewer certificate
// whatever the lines say, and the device binds its handshake to the offer as sent).
enum class OfferFingerprint {
  Own,            // the certificate the device's DTLS presents, as its stack wrote them
  Foreign,        // every line names one certificate the device does not have
  // The last section names a second certificate, one the device does not have, after its own: the
  // lines cannot all name one certificate. (webrtcbin reads a section's first line only, and
  // refuses an offer whose sections' first lines differ.)
  TwoCertificates,
};

// How a download (a "file.request" of the viewer) goes.
enum class DownloadScript {
  Normal,
  Corrupt,  // one byte of the first chunk is changed, so the hash does not match
  Cancel,   // the device sends "file.cancel" after its first window of chunks
};

struct AuthScript {
  bool challenge = true;  // false: no authentication, "session.ready" right after the handshake
  std::string method = std::string(crypto::proof_method);
  std::string kind = "session_password";  // "session_password", "unattended" or "one_time_code"
  // Argon2id costs; small in tests (m_cost is at least 8 KiB per lane).
  crypto::KdfParams params{8, 1, 1};
  std::string password = "secreto";
  // Trust tokens the device accepts; a token challenge is offered with `token_params`.
  std::vector<std::string> trust_tokens;
  bool token_challenge = true;
  crypto::KdfParams token_params{8, 1, 1};
  // "auth.ok": the token it issues (none when empty) and its expiry.
  std::string issued_token = "tt_equipo_de_prueba";
  std::int64_t issued_token_expires_at = 4102444800000;  // 2100-01-01
  // "auth.failed": attempts left (counted down on each failure) and the lock time.
  std::uint64_t attempts_left = 3;
  std::optional<std::int64_t> locked_until;
  // After a failure, challenge again while attempts are left.
  bool challenge_again = true;
};

struct TestDeviceConfig {
  // How many of the latest messages each way received() and sent() keep.
  std::size_t kept_messages = 1024;
  std::optional<std::string> device_id;  // ask the server for this id; it assigns one otherwise
  // Registers with it and presents it in handshakes; given anew through `configure`, later sessions
  // present the new one (as a reinstalled device would) while the registration stays.
  crypto::Identity identity = crypto::Identity::generate();

  // connect_response
  bool accept = true;
  std::optional<std::string> refuse_reason;  // left out of a refusal when absent
  std::optional<std::string> session_id;     // "s_" + random when absent
  std::vector<std::string> capabilities{"core.v1",   "term.v1",  "clip.v1",  "file.v1",    "filepull.v1",
                                        "tunnel.v1", "annot.v1", "stats.v1", "multimon.v1"};
  // false: accepts the connect_request and then never sends its offer (nor anything else).
  bool send_offer = true;
  OfferFingerprint offer_fingerprint = OfferFingerprint::Own;
  // What WrongBinding binds instead (the capabilities plus "extra.v1" when absent).
  std::optional<std::vector<std::string>> binding_capabilities;

  // Media: one solid-colour monitor per entry; none for a device without video.
  std::vector<DeviceMonitor> monitors{{"0", 200, 40, 40}};
  int width = 320;
  int height = 240;
  int fps = 15;
  // vary_picture_size() works (a scaler in front of the first monitor's encoder).
  bool resizable = false;
  DeviceContent content = DeviceContent::Solid;
  // Addresses the device's ICE gathers from; empty: VOSTEL_ICE_ADDRESSES, else 127.0.0.1.
  std::vector<std::string> ice_addresses;
  // The media stack of the device's side (DeviceMedia), and with Chromium its sender statistics.
  MediaBackend media_backend = MediaBackend::GStreamer;
  std::function<void(std::string json)> on_sender_stats;

  HandshakeScript handshake = HandshakeScript::Correct;
  AuthScript auth;

  // "session.ready" once authenticated (or after the handshake without a challenge).
  bool send_ready = true;
  nlohmann::json ready_monitors;  // null: built from `monitors`
  nlohmann::json quality = {{"bitrate_kbps", 4000}, {"fps", 30}};
  std::string host_name = "equipo-de-prueba";
  std::string platform = "linux";

  // Files: "file.list" lists this folder (entries {"is_dir", "name", "size" as decimal text}),
  // relative "file.request" paths are taken in it, and uploads are saved in it. A fresh
  // temporary folder (removed with the device) when empty.
  std::filesystem::path files_dir;
  DownloadScript download = DownloadScript::Normal;
};

class TestDevice {
public:
  // Registers with the server at `signaling_url` (ws:// only) and starts serving.
  static Result<std::unique_ptr<TestDevice>> start(const std::string& signaling_url, TestDeviceConfig config = {});
  ~TestDevice();
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  const std::string& id() const;                      // nine digits, as registered
  const crypto::Identity& identity() const;
  std::string fingerprint() const;                    // what the viewer shows for the next session's identity
  const std::filesystem::path& files_dir() const;
  // Changes what the next connect_request gets (the current session keeps its settings).
  void configure(const std::function<void(TestDeviceConfig&)>& change);

  // One message the device received or sent. Handshake messages appear as "hs_init",
  // "hs_finish" (received) and "hs_resp", "hs_ack" (sent) with their JSON.
  struct Message {
    std::string channel;    // "vostel/control", "vostel/input", "vostel/bulk", or "signaling"
    std::string type;       // "t"
    nlohmann::json payload; // "d"
    nlohmann::json message; // the whole JSON (the envelope for signaling)
    std::size_t raw_size = 0;  // bytes after the JSON header of a Binary frame
    std::uint64_t session = 0; // which connect_request's session, from 1
  };
  std::vector<Message> received() const;
  // The same, with the count of every message received so far, kept or not.
  std::vector<Message> received(std::uint64_t& total) const;
  std::vector<Message> sent() const;
  // The `nth` (from 0) received message of this type.
  std::optional<Message> wait_for(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                  std::size_t nth = 0) const;
  std::optional<Message> wait_sent(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                   std::size_t nth = 0) const;

  // Progress of the current session.
  enum class Stage { Idle, Connecting, ChannelsOpen, Handshaken, Authenticated, Ready };
  Stage stage() const;
  bool wait_stage(Stage stage, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::uint64_t sessions() const;          // connect_requests answered so far
  std::uint64_t viewer_departures() const; // sessions whose viewer was seen leaving (its channels or ABORT)
  std::optional<std::uint64_t> sas() const;  // of the current session, once handshaken
  std::string session_id() const;
  // Last verdict of a proof: true accepted, false refused; absent before any.
  std::optional<bool> last_proof_ok() const;
  // The problem that stopped the current session's handshake or protocol, if any.
  std::string last_error() const;

  // Actions on the current session (run in order on the device's task).
  // A sealed control message on channel 0 ("vostel/control"), 1 or 2; on 2 `raw` makes a Binary frame.
  void send(std::uint8_t channel, const std::string& type, nlohmann::json payload,
            std::optional<std::vector<std::uint8_t>> raw = std::nullopt);
  // Bytes as they are, unsealed.
  void send_raw(std::uint8_t channel, std::vector<std::uint8_t> bytes);
  // Any text sealed as a JSON frame, whether or not it is JSON.
  void send_text(std::uint8_t channel, std::string text);
  // A sealed message lost on the way: the channel's sequence moves on, nothing is sent.
  void lose(std::uint8_t channel, const std::string& type, nlohmann::json payload);
  void send_ready();
  void send_notice(const std::string& code, const std::string& message, bool fatal);
  void send_stats(nlohmann::json report);
  void push_clipboard(const std::string& text);
  // While held, the chunks of the viewer's uploads are written but never acknowledged: an upload
  // of more than 16 chunks stops after its first window.
  void hold_acks(bool hold);
  void send_challenge();
  void close_channel(std::uint8_t channel);
  // The next `pictures` pictures of the first monitor each change size (see DeviceMedia::vary_size).
  void vary_picture_size(int pictures, int width = 0, int height = 0);
  // The peer vanishes at once (no closing of channels first).
  void drop_peer();
  // The peer connection closes as most WebRTC stacks close it: an SCTP ABORT reaches the viewer,
  // then the peer is torn down.
  void close_peer();
  // An envelope to the viewer through signaling ("peer_gone", "session_close", "error", ...).
  void signal(const std::string& type, nlohmann::json payload = nlohmann::json::object());
  // Leaves the signaling server (the device's connection closes).
  void disconnect_signaling();

  struct Impl;

private:
  explicit TestDevice(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vostel::test
