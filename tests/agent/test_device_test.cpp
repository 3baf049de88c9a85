// The test device against a small viewer written here: signaling through the test server,
// the peer connection over loopback, the handshake and sealed messages both ways.

#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "vostel/agent/rtc/viewer.hpp"
#include "vostel/agent/session/control.hpp"
#include "vostel/agent/session/transfer.hpp"
#include "vostel/agent/session/tunnel.hpp"
#include "vostel/crypto/auth.hpp"
#include "vostel/crypto/base64.hpp"
#include "vostel/crypto/frames.hpp"
#include "vostel/crypto/handshake.hpp"
#include "vostel/crypto/proof.hpp"
#include "vostel/signaling/ids.hpp"
#include "vostel/signaling/messages.hpp"
#include "vostel/test/deadline.hpp"
#include "vostel/test/file_offer.hpp"
#include "vostel/test/signaling_server.hpp"
#include "vostel/test/test_device.hpp"
#include "vostel/test/test_device_signaling.hpp"

namespace rtc = vostel::agent::rtc;
namespace rt = vostel::rt;
namespace crypto = vostel::crypto;
namespace session = vostel::agent::session;
using namespace std::chrono_literals;
using nlohmann::json;
using vostel::test::HandshakeScript;
using vostel::test::TestDevice;
using vostel::test::TestDeviceConfig;

namespace {

// The viewer's end, driven step by step from the test's thread.
struct Viewer {
  // Borrowed, and it must outlive the viewer: every step blocks on it, and so does the destructor
  // when it closes the peer.
  rt::Runtime& runtime;
  crypto::Identity identity = crypto::Identity::generate();
  std::unique_ptr<vostel::test::SignalingPeer> signaling;
  rt::Sender<json> envelopes_tx;
  rt::Receiver<json> envelopes;
  std::shared_ptr<rtc::ChannelSlots> slots = std::make_shared<rtc::ChannelSlots>();
  // Empty until connect() gets an accepted response. until() checks it, and `peer` too, because
  // both appear only then.
  std::optional<rt::Receiver<rtc::SessionEvent>> events;
  std::shared_ptr<rtc::PeerConnection> peer;
  std::string device_id;
  std::string session_id;
  json device_capabilities;
  std::optional<crypto::SessionKeys> keys;
  // Filled by handshake() in the order control, input, bulk, so that a channel id cast to an
  // integer is its index; bulk is 2.
  std::vector<crypto::ChannelCipher> ciphers;

  Viewer(rt::Runtime& r, const vostel::test::SignalingServer& server) : runtime(r) {
    auto [tx, rx] = rt::make_queue<json>(1024);
    envelopes_tx = tx;
    envelopes = std::move(rx);
    // The callback only queues the envelope through its own copy of the sender. The test's thread
    // takes envelopes out in until() and signal(), so the rest of the viewer's state is not
    // touched from the callback.
    auto peer_or = vostel::test::SignalingPeer::connect(
        server.url(), identity, std::nullopt, [tx](json env) mutable { (void)tx.try_send(std::move(env)); }, {}, 5s);
    // Thrown because the ASSERT macros of GoogleTest cannot be used in a constructor.
    if (!peer_or) throw std::runtime_error(peer_or.error().to_string());
    signaling = std::move(*peer_or);
  }

  // The peer is null when the device refused or connect() was not called. Otherwise it is closed
  // here, while the slots and the event queue still exist.
  ~Viewer() {
    if (peer) rt::block_on(runtime, peer->close());
  }

  // Addresses the envelope to `device_id`, so connect() has to set that first.
  void send_signal(const std::string& type, json d) {
    signaling->send({{"v", 1}, {"t", type}, {"id", vostel::signaling::message_id()},
                     {"ts", vostel::signaling::now_unix_ms()}, {"to", device_id}, {"d", std::move(d)}});
  }

  // Serves signaling and peer events until `want` returns true for an event, or the timeout.
  std::optional<rtc::SessionEvent> until(const std::function<bool(const rtc::SessionEvent&)>& want,
                                         std::chrono::milliseconds timeout = 10s) {
    // The limit is checked once per pass. A pass that blocks on the peer connection runs to its
    // end even if the deadline goes by meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + vostel::test::scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
      // A pass takes at most one envelope and one event, and sleeps only when both queues were
      // empty, so a backlog is worked off without pauses.
      bool idle = true;
      if (auto env = envelopes.try_recv()) {
        idle = false;
        const json& d = (*env)["d"];
        // Candidates and offers are acted on only once a peer exists. Envelopes of other types are
        // taken from the queue and dropped.
        if ((*env)["t"] == "ice_candidate" && peer) {
          std::optional<std::uint32_t> mline;
          if (d.contains("sdp_mline_index")) mline = d["sdp_mline_index"].get<std::uint32_t>();
          (void)rt::block_on(runtime, peer->add_remote_candidate(d["candidate"], std::nullopt, mline));
        } else if ((*env)["t"] == "offer" && peer) {
          // The order matters: the answer is made from the offer, then set locally, then sent.
          // handshake() later reads both descriptions for their fingerprints, so they must be in
          // place by the time the channels open.
          EXPECT_TRUE(rt::block_on(runtime, peer->set_remote_offer(d["sdp"])));
          auto answer = rt::block_on(runtime, peer->create_answer());
          EXPECT_TRUE(answer);
          EXPECT_TRUE(rt::block_on(runtime, peer->set_local_answer(*answer)));
          send_signal("answer", {{"session_id", session_id}, {"sdp", *answer}});
        }
      }
      if (events) {
        if (auto ev = events->try_recv()) {
          idle = false;
          // Local candidates are passed on to the device here and are never offered to `want`.
          if (auto* c = std::get_if<rtc::LocalCandidate>(&*ev)) {
            json d = {{"session_id", session_id}, {"candidate", c->candidate.candidate}};
            // The index is sent only when it is known; the receiving side above treats a missing
            // one in the same way.
            if (c->candidate.sdp_mline_index) d["sdp_mline_index"] = *c->candidate.sdp_mline_index;
            send_signal("ice_candidate", d);
          } else if (want(*ev)) {
            // Only a wanted event leaves the loop. The others are already out of the queue and are
            // lost, so waiting for a control message discards bulk messages that arrive before it.
            return ev;
          }
        }
      }
      if (idle) std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  // Drops envelopes of other types until one matches and serves no peer events, so it suits the
  // time before a peer exists. Envelopes that arrive after the match stay queued for until().
  std::optional<json> signal(const std::string& type, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + vostel::test::scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto env = envelopes.try_recv()) {
        if ((*env)["t"] == type) return env;
        continue;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  // Returns the device's response whether it accepts or refuses, and nothing only when none came
  // in time. The session id goes out empty because the device chooses it in its response.
  std::optional<json> connect(const std::string& device) {
    device_id = device;
    send_signal("connect_request",
                {{"session_id", ""},
                 {"viewer_public_key", identity.public_key_b64()},
                 {"viewer_name", "Zivur"},
                 {"mode", "attended"},
                 {"capabilities", vostel::signaling::viewer_capabilities(false)}});
    auto response = signal("connect_response");
    // A missing "accepted" counts as a refusal. No peer is created then, so the same viewer can
    // call connect() again.
    if (!response || !(*response)["d"].value("accepted", false)) return response;
    session_id = (*response)["d"]["session_id"];
    device_capabilities = (*response)["d"]["capabilities"];
    auto [tx, rx] = rt::make_queue<rtc::SessionEvent>(256);
    events.emplace(std::move(rx));
    // The handler fills the same slots that handshake() and the send methods use to reach the
    // channels.
    auto handler = std::make_shared<rtc::ViewerPeerHandler>(runtime.executor(), session_id, tx, slots);
    rtc::PeerConfig pc;
    pc.local_addresses = {"127.0.0.1"};
    auto created = rtc::PeerConnection::create(runtime.executor(), pc, handler);
    if (!created) throw std::runtime_error(created.error().to_string());
    peer = *created;
    return response;
  }

  // Waits through until(), so signaling is still served meanwhile, and session events other than
  // data on this channel are discarded.
  std::optional<std::vector<std::uint8_t>> next_on(rtc::ChannelId channel, std::chrono::milliseconds timeout = 10s) {
    auto ev = until(
        [&](const rtc::SessionEvent& e) {
          auto* d = std::get_if<rtc::ChannelData>(&e);
          return d && d->channel == channel;
        },
        timeout);
    if (!ev) return std::nullopt;
    return std::get<rtc::ChannelData>(*ev).data;
  }

  // Runs the viewer's side of the handshake; the error of the first step that fails.
  vostel::Status handshake() {
    // The offer, the answer and the candidates are all exchanged inside this wait, because until()
    // serves them while it looks for the event.
    if (!until([](const rtc::SessionEvent& e) { return std::holds_alternative<rtc::ChannelsOpen>(e); }))
      return vostel::fail("los canales no abrieron");
    // Both ends must arrive at the same binding or the host's response will not verify. The
    // viewer's fingerprint comes from its own description and the host's from the remote one;
    // swapping them would break the match.
    crypto::SessionBinding binding;
    binding.session_id = session_id;
    binding.viewer_dtls = *rtc::sdp_dtls_fingerprint(*peer->local_description());
    binding.host_dtls = *rtc::sdp_dtls_fingerprint(*peer->remote_description());
    binding.capabilities = device_capabilities.get<std::vector<std::string>>();
    binding.viewer_device_id = *crypto::parse_device_id(signaling->device_id());
    binding.host_device_id = *crypto::parse_device_id(device_id);
    auto hs = crypto::ViewerHandshake::begin(identity, binding);
    // The handshake messages go over the control channel unsealed, since the keys for sealing
    // exist only after the last step.
    const std::string init = crypto::write_handshake_init(hs.init_message());
    if (auto s = rtc::send_on_channel(*slots, rtc::ChannelId::Control,
                                      std::span(reinterpret_cast<const std::uint8_t*>(init.data()), init.size()));
        !s)
      return s;
    auto resp_bytes = next_on(rtc::ChannelId::Control);
    if (!resp_bytes) return vostel::fail("sin hs_resp");
    auto resp = crypto::read_handshake_response(std::string(resp_bytes->begin(), resp_bytes->end()));
    if (!resp) return vostel::fail(resp.error());
    // Consumes the handshake state. On success the pair holds the state needed to check the ack
    // and the finish message to send; on failure nothing more is sent to the device.
    auto verified = crypto::verify_host_handshake(std::move(hs), *resp);
    if (!verified) return vostel::fail(vostel::Error(verified.error()).context("el hs_resp no valida: firma o binding"));
    // The result of sending the finish message is not checked. If it did not get through, the
    // failure would show below as a missing ack.
    const std::string finish = crypto::write_handshake_finish(verified->second);
    (void)rtc::send_on_channel(*slots, rtc::ChannelId::Control,
                               std::span(reinterpret_cast<const std::uint8_t*>(finish.data()), finish.size()));
    auto ack_bytes = next_on(rtc::ChannelId::Control);
    if (!ack_bytes) return vostel::fail("sin hs_ack");
    auto ack = crypto::read_handshake_ack(std::string(ack_bytes->begin(), ack_bytes->end()));
    if (!ack) return vostel::fail(ack.error());
    auto established = crypto::confirm_host_ack(std::move(verified->first), *ack);
    if (!established) return vostel::fail(vostel::Error(established.error()));
    keys.emplace(crypto::SessionKeys::from_established(std::move(*established)));
    // The order gives each cipher its index. The ciphers are appended, so a viewer can run the
    // handshake only once: a second run would leave the old ones in front.
    for (auto ch : {crypto::ChannelId::Control, crypto::ChannelId::Input, crypto::ChannelId::Bulk})
      ciphers.push_back(std::move(*crypto::channel_keys(*keys, ch)));
    return {};
  }

  // Needs a completed handshake, because the cipher is looked up by channel. A failed ASSERT
  // returns only from this method; the calling test goes on, with the failure recorded.
  void send(crypto::ChannelId channel, const std::string& type, json d) {
    const std::string text = session::write_control_message(session::control_message(type, d));
    auto& sealer = ciphers[static_cast<std::size_t>(channel)].sealer;
    auto frame = crypto::seal_frame(sealer, crypto::FrameKind::Json,
                                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(frame);
    ASSERT_TRUE(rtc::send_on_channel(*slots, static_cast<rtc::ChannelId>(channel), *frame));
  }

  // The next sealed message on control or bulk, opened and parsed.
  std::optional<json> receive(crypto::ChannelId channel, std::chrono::milliseconds timeout = 10s) {
    auto bytes = next_on(static_cast<rtc::ChannelId>(channel), timeout);
    if (!bytes) return std::nullopt;
    auto opened = crypto::open_frame(ciphers[static_cast<std::size_t>(channel)].opener, *bytes);
    // A timeout, a frame that does not open and a frame of another kind all come back as nothing,
    // so a test that needs to tell them apart cannot use this method.
    if (!opened || opened->kind != crypto::FrameKind::Json) return std::nullopt;
    return json::parse(opened->payload.begin(), opened->payload.end());
  }

  // Sends on bulk. Without a raw part the frame is plain JSON. With one it is binary: two bytes
  // with the length of the JSON, high byte first, then the JSON, then the raw bytes. A JSON text
  // of 300 bytes gets the prefix 1, 44. The text must stay below 65536 bytes for its length to
  // fit.
  void send_output(const session::ControlOutput& out) {
    const std::string text = session::write_control_message(out.json);
    std::vector<std::uint8_t> plain;
    auto kind = crypto::FrameKind::Json;
    // Tests for presence and not for size: an empty raw part still makes a binary frame, which the
    // tunnel test uses to mark the end of data.
    if (out.raw) {
      kind = crypto::FrameKind::Binary;
      plain = {static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size() & 0xff)};
    }
    plain.insert(plain.end(), text.begin(), text.end());
    if (out.raw) plain.insert(plain.end(), out.raw->begin(), out.raw->end());
    auto frame = crypto::seal_frame(ciphers[2].sealer, kind, plain);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(rtc::send_on_channel(*slots, rtc::ChannelId::Bulk, *frame));
  }

  // The next bulk message with its raw part (absent for a Json frame).
  std::optional<session::ControlOutput> receive_bulk(std::chrono::milliseconds timeout = 10s) {
    auto bytes = next_on(rtc::ChannelId::Bulk, timeout);
    if (!bytes) return std::nullopt;
    auto opened = crypto::open_frame(ciphers[2].opener, *bytes);
    if (!opened) return std::nullopt;
    session::ControlOutput out;
    // A view into `opened`, which therefore has to live until the JSON has been parsed.
    std::span<const std::uint8_t> header(opened->payload);
    if (opened->kind == crypto::FrameKind::Binary) {
      // The reverse of the prefix written by send_output(): bytes 1 and 44 give 300, so the JSON
      // takes bytes 2 to 301 and the raw part starts at 302.
      const std::size_t len = static_cast<std::size_t>(header[0]) << 8 | header[1];
      // Must come before `header` is narrowed to the JSON, since the raw bytes are cut from the
      // full payload. With nothing after the JSON the result is an empty raw part, not an absent
      // one.
      out.raw.emplace(header.begin() + 2 + len, header.end());
      header = header.subspan(2, len);
    }
    out.json = json::parse(header.begin(), header.end());
    return out;
  }

  // Handshake and credential, up to "session.ready".
  void authenticate() {
    // An ASSERT here ends only this method, so tests call it inside ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(handshake());
    auto challenge = receive(crypto::ChannelId::Control);
    ASSERT_TRUE(challenge);
    prove(*challenge, "secreto");
    auto ok = receive(crypto::ChannelId::Control);
    ASSERT_TRUE(ok && (*ok)["t"] == "auth.ok");
    auto ready = receive(crypto::ChannelId::Control);
    ASSERT_TRUE(ready && (*ready)["t"] == "session.ready");
  }

  // Takes the whole challenge message and answers the challenge inside it. The proof is also
  // computed over the session's keys, so handshake() must have succeeded before.
  void prove(const json& challenge_message, const std::string& password) {
    const json& d = challenge_message["d"];
    auto challenge = crypto::read_auth_challenge(d);
    ASSERT_TRUE(challenge);
    auto proof = crypto::credential_proof(
        std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), *challenge,
        crypto::auth_binding(*keys));
    ASSERT_TRUE(proof);
    json payload = crypto::auth_proof_payload(*proof);
    // Added to the payload after the proof has been computed.
    payload["kind"] = "credential";
    send(crypto::ChannelId::Control, "auth.proof", payload);
  }
};

class TestDeviceTest : public ::testing::Test {
protected:
  // The final 0 keeps a value that is already set in the environment, so a run can choose other
  // addresses.
  static void SetUpTestSuite() { setenv("VOSTEL_ICE_ADDRESSES", "127.0.0.1", 0); }
  // The runtime and the server belong to the fixture, so they outlast the devices and viewers that
  // tests create as locals.
  rt::Runtime runtime{4};
  vostel::test::SignalingServer server;
};

TEST_F(TestDeviceTest, HandshakeAuthenticationAndSealedRoundTrip) {
  auto device = TestDevice::start(server.url());
  ASSERT_TRUE(device) << device.error().to_string();
  EXPECT_EQ((*device)->id().size(), 9u);
  Viewer viewer(runtime, server);
  auto response = viewer.connect((*device)->id());
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)["d"]["capabilities"], json(vostel::signaling::viewer_capabilities(false)));
  EXPECT_EQ((*response)["from"], (*device)->id());

  ASSERT_TRUE(viewer.handshake());
  ASSERT_TRUE((*device)->wait_stage(TestDevice::Stage::Handshaken));
  // Each side derives the short string from its own keys, so equality shows that both reached the
  // same session.
  EXPECT_EQ((*device)->sas(), viewer.keys->sas());
  // The host key the viewer got from the handshake must be the device's actual identity.
  EXPECT_EQ(viewer.keys->host_public_key().bytes(), (*device)->identity().public_key());

  // A wrong password is refused with the attempts left, and challenged again.
  auto challenge = viewer.receive(crypto::ChannelId::Control);
  ASSERT_TRUE(challenge);
  EXPECT_EQ((*challenge)["t"], "auth.challenge");
  EXPECT_TRUE((*challenge)["d"].contains("token_challenge"));
  viewer.prove(*challenge, "otra");
  auto failed = viewer.receive(crypto::ChannelId::Control);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["t"], "auth.failed");
  // The first wrong proof leaves two attempts.
  EXPECT_EQ((*failed)["d"]["attempts_left"], 2);
  EXPECT_EQ((*device)->last_proof_ok(), false);

  // The second proof has to answer this new challenge, not the one already used for the wrong
  // password.
  challenge = viewer.receive(crypto::ChannelId::Control);
  ASSERT_TRUE(challenge);
  ASSERT_EQ((*challenge)["t"], "auth.challenge");
  viewer.prove(*challenge, "secreto");
  auto ok = viewer.receive(crypto::ChannelId::Control);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["t"], "auth.ok");
  EXPECT_EQ((*ok)["d"]["trust_token"], "tt_equipo_de_prueba");
  auto ready = viewer.receive(crypto::ChannelId::Control);
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["t"], "session.ready");
  EXPECT_EQ((*ready)["d"]["monitors"][0]["id"], "0");

  // A sealed terminal round trip: the device echoes the input back and records it.
  viewer.send(crypto::ChannelId::Control, "term.input", {{"term_id", "t1"}, {"data", "aG9sYQ=="}});
  auto echoed = viewer.receive(crypto::ChannelId::Control);
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["t"], "term.data");
  EXPECT_EQ((*echoed)["d"], json({{"data", "aG9sYQ=="}, {"term_id", "t1"}}));
  auto recorded = (*device)->wait_for("term.input");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->channel, "vostel/control");
  EXPECT_EQ(recorded->payload["term_id"], "t1");

  // The bulk channel answers a listing from the device's folder.
  std::ofstream((*device)->files_dir() / "nota.txt") << "hola";
  // The stream above is a temporary that closes at the end of its statement, so the file is
  // complete before the listing is requested. The empty path asks for the folder itself.
  viewer.send(crypto::ChannelId::Bulk, "file.list", {{"path", ""}});
  auto listing = viewer.receive(crypto::ChannelId::Bulk);
  ASSERT_TRUE(listing);
  EXPECT_EQ((*listing)["t"], "file.listing");
  ASSERT_EQ((*listing)["d"]["entries"].size(), 1u);
  EXPECT_EQ((*listing)["d"]["entries"][0]["name"], "nota.txt");
}

TEST_F(TestDeviceTest, ScriptedHandshakesFailOnTheViewerSide) {
  struct Case {
    HandshakeScript script;
    std::string error;
  };
  for (const Case& c : {Case{HandshakeScript::BadSignature, "el hs_resp no valida: firma o binding: firma inválida"},
                        Case{HandshakeScript::WrongBinding, "el hs_resp no valida: firma o binding: firma inválida"}}) {
    TestDeviceConfig config;
    config.handshake = c.script;
    // The handshake runs over the data channels, so the case needs no monitors.
    config.monitors.clear();
    auto device = TestDevice::start(server.url(), config);
    ASSERT_TRUE(device);
    Viewer viewer(runtime, server);
    ASSERT_TRUE(viewer.connect((*device)->id()));
    auto result = viewer.handshake();
    ASSERT_FALSE(result);
    // Both scripts end in the same text. handshake() adds everything up to the last colon, and the
    // rest is the error from verify_host_handshake().
    EXPECT_EQ(result.error().to_string(), c.error);
  }
}

TEST_F(TestDeviceTest, RefusesWithItsReasonAndStartsAFreshSessionPerRequest) {
  TestDeviceConfig config;
  config.accept = false;
  config.refuse_reason = "el equipo está ocupado";
  auto device = TestDevice::start(server.url(), config);
  ASSERT_TRUE(device);
  Viewer viewer(runtime, server);
  auto refused = viewer.connect((*device)->id());
  // A refusal is still a response; an empty result would mean that the device never answered.
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["d"]["accepted"], false);
  EXPECT_EQ((*refused)["d"]["reason"], "el equipo está ocupado");
  auto request = (*device)->wait_for("connect_request");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->channel, "signaling");
  EXPECT_EQ(request->payload["viewer_name"], "Zivur");

  (*device)->configure([](TestDeviceConfig& c) {
    c.accept = true;
    c.session_id = "s_fijo";
  });
  // The same viewer asks again, which works because the refusal left it without a peer. The
  // changed configuration applies to this new request.
  auto accepted = viewer.connect((*device)->id());
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)["d"]["accepted"], true);
  EXPECT_EQ((*accepted)["d"]["session_id"], "s_fijo");
  // The refused request counts as a session too.
  EXPECT_EQ((*device)->sessions(), 2u);
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // The product alone would repeat every 256 bytes and make all blocks of 16384 bytes equal. The
  // added i / 7 shifts each block, so swapped or repeated blocks would be noticed. For i = 10 the
  // value is 310 + 1 = 311, stored as 55.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
  return out;
}

std::filesystem::path temp_dir() {
  // A writable array, because mkdtemp replaces the X's in place. The returned pointer refers to
  // this array and is copied into the path before the array goes away.
  char tmpl[] = "/tmp/vostel-viewer-XXXXXX";
  return ::mkdtemp(tmpl);
}

TEST_F(TestDeviceTest, FilesBothWaysThroughTheRegistriesAndACorruptedDownload) {
  auto device = TestDevice::start(server.url());
  ASSERT_TRUE(device);
  Viewer viewer(runtime, server);
  ASSERT_TRUE(viewer.connect((*device)->id()));
  ASSERT_NO_FATAL_FAILURE(viewer.authenticate());
  const auto local = temp_dir();
  session::TransferRegistry registry(local / "descargas");
  const auto content = pattern(16384 * 20 + 5);  // more than one window

  // Upload: the device acknowledges every 8 chunks and confirms the hash.
  std::ofstream(local / "subida.bin", std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  // Makes the transfer known to the registry under this id, which the pump and ack calls below use
  // to find it.
  auto offer = rt::block_on(runtime, vostel::test::offer_file(registry, "t_sube", local / "subida.bin"));
  ASSERT_TRUE(offer);
  viewer.send_output({*offer, std::nullopt});
  std::optional<json> verdict;
  // The device's replies drive the upload: its acceptance releases the first chunks, each ack may
  // release more, and its verdict on the finished file ends the loop.
  while (!verdict) {
    auto in = viewer.receive_bulk();
    ASSERT_TRUE(in);
    const std::string t = in->json["t"];
    std::vector<session::ControlOutput> outs;
    if (t == "file.accept") {
      ASSERT_EQ(in->json["d"]["accepted"], true);
      outs = *rt::block_on(runtime, session::pump_file_chunks(registry, "t_sube"));
    } else if (t == "file.ack") {
      outs = *rt::block_on(runtime, session::on_file_ack(registry, "t_sube"));
    } else if (t == "file.complete") {
      verdict = in->json["d"];
    }
    // Empty for the verdict and for an ack that frees nothing to send.
    for (auto& o : outs) viewer.send_output(o);
  }
  EXPECT_EQ((*verdict)["ok"], true) << verdict->dump();
  // Read only after the verdict, when the device has the whole file. The bytes are compared
  // directly, so the test does not rest on the device's own check.
  std::ifstream saved((*device)->files_dir() / "subida.bin", std::ios::binary);
  std::vector<std::uint8_t> back((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_EQ(back, content);

  // Downloads: one whole, then one with a changed byte that fails the check.
  for (bool corrupt : {false, true}) {
    (*device)->configure([&](TestDeviceConfig& c) {
      c.download = corrupt ? vostel::test::DownloadScript::Corrupt : vostel::test::DownloadScript::Normal;
    });
    // The script is read per session: a fresh session for the corrupted case.
    if (corrupt) {
      Viewer again(runtime, server);
      ASSERT_TRUE(again.connect((*device)->id()));
      ASSERT_NO_FATAL_FAILURE(again.authenticate());
      // A separate registry and folder. The intact download of the first pass lies in "descargas"
      // under the same name and would otherwise defeat the check that no file is left behind.
      session::TransferRegistry fresh(local / "otra");
      again.send(crypto::ChannelId::Bulk, "file.request", {{"path", "subida.bin"}, {"transfer_id", "t_mal"}});
      std::optional<json> mine;
      while (!mine) {
        auto in = again.receive_bulk();
        ASSERT_TRUE(in);
        const std::string t = in->json["t"];
        if (t == "file.offer") {
          const json& d = in->json["d"];
          again.send_output({rt::block_on(runtime, session::on_file_offer(fresh, {d["transfer_id"], d["name"], d["size"], d["hash"], d["chunk_size"], std::nullopt, std::nullopt})), std::nullopt});
        } else if (t == "file.chunk") {
          // The result has two layers: the outer one says whether the chunk was taken, the inner
          // one whether an ack is due now. Only an ack that is present is sent, hence the double
          // dereference.
          auto ack = rt::block_on(runtime, session::on_file_chunk(fresh, "t_mal", *in->raw));
          ASSERT_TRUE(ack);
          if (*ack) again.send_output({**ack, std::nullopt});
        } else if (t == "file.complete") {
          mine = rt::block_on(runtime, session::on_file_complete(fresh, "t_mal"))["d"];
        }
      }
      // The changed byte comes to light only on completion, when the verdict is formed; the chunks
      // before it were accepted one by one.
      EXPECT_EQ((*mine)["ok"], false);
      EXPECT_FALSE(std::filesystem::exists(local / "otra" / "subida.bin"));
      continue;
    }
    // Asks for the file uploaded above, so the same content makes the full round trip.
    viewer.send(crypto::ChannelId::Bulk, "file.request", {{"path", "subida.bin"}, {"transfer_id", "t_baja"}});
    std::optional<json> mine;
    while (!mine) {
      auto in = viewer.receive_bulk();
      ASSERT_TRUE(in);
      const std::string t = in->json["t"];
      if (t == "file.offer") {
        const json& d = in->json["d"];
        // The device's offer is answered with whatever the registry replies. The fields go over in
        // the order the offer structure expects, with the two optional ones left empty.
        viewer.send_output({rt::block_on(runtime, session::on_file_offer(registry, {d["transfer_id"], d["name"], d["size"], d["hash"], d["chunk_size"], std::nullopt, std::nullopt})), std::nullopt});
      } else if (t == "file.chunk") {
        auto ack = rt::block_on(runtime, session::on_file_chunk(registry, "t_baja", *in->raw));
        ASSERT_TRUE(ack);
        if (*ack) viewer.send_output({**ack, std::nullopt});
      } else if (t == "file.complete") {
        // The reply serves twice: its payload is the verdict that ends the loop, and the whole
        // message goes back so that the device learns the result.
        auto reply = rt::block_on(runtime, session::on_file_complete(registry, "t_baja"));
        mine = reply["d"];
        viewer.send_output({reply, std::nullopt});
      }
    }
    EXPECT_EQ((*mine)["ok"], true) << mine->dump();
    std::ifstream got(local / "descargas" / "subida.bin", std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>((std::istreambuf_iterator<char>(got)), {}), content);
    auto seen = (*device)->wait_for("file.complete", 5s, 0);
    ASSERT_TRUE(seen);  // the viewer's verdict reached the device
    EXPECT_EQ(seen->payload["ok"], true);
  }
  std::filesystem::remove_all(local);
}

TEST_F(TestDeviceTest, TunnelCarriesBytesBothWaysWithHalfClose) {
  // A one-shot echo server: echoes until the peer's end of data, then closes its side.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free one, which is read back on the next line and passed to
  // the device.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread echo([&] {
    boost::system::error_code ec;
    for (int i = 0; i < 2; ++i) {  // the device's reachability probe, then the stream
      auto socket = acceptor.accept(ec);
      if (ec) return;
      char buf[4096];
      for (;;) {
        auto n = socket.read_some(boost::asio::buffer(buf), ec);
        // The peer's end of data arrives as an error code too, so this is the normal way out of
        // the loop.
        if (ec) break;
        boost::asio::write(socket, boost::asio::buffer(buf, n), ec);
      }
      // Closes only the sending side. This is what travels back through the tunnel as the empty
      // message that ends the viewer's loop.
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    }
  });
  auto device = TestDevice::start(server.url());
  ASSERT_TRUE(device);
  Viewer viewer(runtime, server);
  ASSERT_TRUE(viewer.connect((*device)->id()));
  ASSERT_NO_FATAL_FAILURE(viewer.authenticate());

  viewer.send(crypto::ChannelId::Bulk, "tunnel.open",
              {{"local_port", 0}, {"remote_host", "127.0.0.1"}, {"remote_port", port}, {"tunnel_id", "tn_abc"}});
  auto opened = viewer.receive_bulk();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->json["t"], "tunnel.opened");
  EXPECT_EQ(opened->json["d"]["ok"], true);

  const std::vector<std::uint8_t> ping{'p', 'i', 'n', 'g'};
  viewer.send_output({session::tunnel_data_message("tn_abc", 1), ping});
  std::vector<std::uint8_t> echoed;
  bool ended = false;
  bool half_closed = false;
  while (!ended) {
    // Sent once, after all four bytes are back, so the echo is known to work before the
    // half-close. It has to come before the next receive: the server closes its side only after
    // seeing this end, so waiting first would leave both sides waiting.
    if (echoed.size() == ping.size() && !half_closed) {
      // A raw part that is present but empty marks the end of data for the stream.
      viewer.send_output({session::tunnel_data_message("tn_abc", 1), std::vector<std::uint8_t>{}});
      half_closed = true;
    }
    auto in = viewer.receive_bulk();
    ASSERT_TRUE(in);
    ASSERT_EQ(in->json["t"], "tunnel.data");
    EXPECT_EQ(in->json["d"]["stream_id"], 1);
    ASSERT_TRUE(in->raw);
    if (in->raw->empty()) ended = true;
    // Collected over several messages, since the four bytes may come back in pieces.
    echoed.insert(echoed.end(), in->raw->begin(), in->raw->end());
  }
  // Shows that the device's end of data followed the viewer's; if the stream had ended early, the
  // loop would have stopped with this still false.
  EXPECT_TRUE(half_closed);
  EXPECT_EQ(echoed, ping);
  acceptor.close();
  // The thread uses the acceptor by reference, so it must be finished before this function's
  // locals are destroyed.
  echo.join();
}

}  // namespace
