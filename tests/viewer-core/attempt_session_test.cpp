// Whole attempts through run_session_task against the in-process signaling server, with fake peer
// connections and short device waits: no WebRTC stack, no pictures.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "vostel/agent/rtc/viewer.hpp"
#include "vostel/crypto/auth.hpp"
#include "vostel/crypto/proof.hpp"
#include "vostel/runtime/json.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/test/deadline.hpp"
#include "vostel/test/fake_peer.hpp"
#include "vostel/test/signaling_server.hpp"
#include "vostel/test/test_device.hpp"
#include "vostel/test/test_host.hpp"
#include "vostel/viewer_core/central.hpp"
#include "vostel/viewer_core/session_task.hpp"

namespace vostel::viewer_core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace rtc = agent::rtc;

// One session on the runtime, from its start to its end, with its events kept as they come.
class Session {
public:
  // Starts everything a session needs: a coroutine that reads the events, and a thread that runs
  // the session to its end. Both work through `this`, so the object must stay where it is and
  // outlive them.
  Session(rt::Runtime& runtime, const test::SignalingServer& server, const test::FakePeerFactory& peers,
          std::string device_id, std::chrono::milliseconds wait)
      : runtime_(runtime) {
    SessionParams params;
    params.device_id = std::move(device_id);
    // The scripted device below computes the proof it expects from this same password.
    params.password = "secreto";
    SessionTaskOptions options;
    options.attempt_options = AttemptOptions{peers.factory(), wait};
    auto [tx, rx] = event_channel_new();
    // The reader starts before the session does, so events are taken from the first one on.
    rt::spawn(runtime, consume(std::move(rx)));
    auto central = std::make_shared<Central>(server.url(), crypto::Identity::generate());
    // block_on holds its thread until the session ends, so it gets one of its own and the test
    // body stays free to play the device. The sender moves into the task and the test keeps none,
    // which lets the event channel finish with the session.
    result_ = std::async(std::launch::async, [this, params, central, tx = std::move(tx), options]() mutable {
      return rt::block_on(runtime_, run_session_task(params, std::nullopt, central, handle, std::move(tx),
                                                     crypto::Identity::generate(), options));
    });
  }
  ~Session() {
    // Stops a session that is still running and waits for it, since its thread and its reader use
    // the members about to be destroyed. After an earlier finish() that took the result, the wait
    // is skipped.
    handle->request_stop();
    (void)finish();
  }

  // The first event of this "tipo".
  std::optional<json> wait_event(const std::string& tipo) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    // The condition looks through all the events kept so far, so one that came before the call is
    // found too. When the time runs out the result is empty.
    changed_.wait_for(lock, test::scaled(10s), [&] {
      for (const auto& e : events_)
        if (e["tipo"] == tipo) found = e;
      return found.has_value();
    });
    return found;
  }
  // Every event, once the session has ended and its events are read; nothing if it does not end.
  std::optional<std::vector<json>> finish() {
    // get() leaves the future without a state, so the valid() check makes a second call return
    // nothing instead of failing on a spent future.
    if (!result_.valid() || result_.wait_for(test::scaled(15s)) != std::future_status::ready) return std::nullopt;
    result = result_.get();
    std::unique_lock lock(mutex_);
    // The task's end does not mean its last events have been read: the reader sets drained_ only
    // when the channel has nothing more to give.
    if (!changed_.wait_for(lock, test::scaled(5s), [&] { return drained_; })) return std::nullopt;
    return events_;
  }
  // Call it after the "verificar" event: until a verification is pending there is nothing to
  // answer, and the call does nothing.
  void accept_device() { rt::block_on(runtime_, accept(handle)); }

  // Shared with the running session, which gets its own copy.
  std::shared_ptr<SessionHandle> handle = std::make_shared<SessionHandle>();
  Status result;

private:
  static rt::Task<void> accept(std::shared_ptr<SessionHandle> handle) {
    // pending_verification belongs to the running session too, so it is read and answered under
    // its lock.
    auto lock = co_await handle->verification_lock.lock();
    if (handle->pending_verification) handle->pending_verification->send(VerificationDecision::AcceptOnce);
  }

  rt::Task<void> consume(ProgressReceiver rx) {
    for (;;) {
      std::optional<ProgressEvent> event = co_await rx.recv();
      // Taken after the co_await and released on each turn, so the mutex is never held while the
      // coroutine is suspended.
      std::lock_guard lock(mutex_);
      // An empty event is the end of the channel. It is noted as drained_ and still notified,
      // which is what wakes finish().
      if (event) events_.push_back(json::parse(progress_event_json(*event)));
      else drained_ = true;
      changed_.notify_all();
      if (!event) co_return;
    }
  }

  rt::Runtime& runtime_;
  std::future<Status> result_;
  // Guards events_ and drained_, which the reader writes and the test's thread reads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> events_;
  bool drained_ = false;
};

json paso(const char* id, const char* estado) { return {{"tipo", "paso"}, {"id", id}, {"estado", estado}}; }
json fin(bool ok, const std::string& motivo) { return {{"tipo", "fin"}, {"ok", ok}, {"motivo", motivo}}; }

// What each session in the waiting tests says before the device has done anything; its last entry
// leaves "p2p" active, with no "done" to follow.
const std::vector<json> until_the_request{paso("signaling", "active"), paso("signaling", "done"), paso("p2p", "active")};

// Takes the list by value, so the shared until_the_request is left as it was.
std::vector<json> then(std::vector<json> events, json last) {
  events.push_back(std::move(last));
  return events;
}

class AttemptSession : public ::testing::Test {
protected:
  // A device that accepts the connection and then sends no offer. If it cannot start, the failure
  // is recorded and the result is null, so callers assert on it.
  std::unique_ptr<test::TestDevice> silent_device() {
    test::TestDeviceConfig config;
    config.send_offer = false;
    auto device = test::TestDevice::start(server.url(), config);
    EXPECT_TRUE(device) << device.error().to_string();
    return device ? std::move(*device) : nullptr;
  }

  rt::Runtime runtime{2};
  test::SignalingServer server{test::SignalingServer::Options{}};
};

// The wait is said in milliseconds when it is not whole seconds.
TEST_F(AttemptSession, ADeviceThatAcceptsAndNeverOffersAndAnIdNobodyHasEndWithTheWaitInTheirFin) {
  auto device = silent_device();
  ASSERT_TRUE(device);
  struct Case {
    std::string id;
    std::chrono::milliseconds wait;
    std::string motivo;
    bool peer_made;
  };
  // A peer is made only once a device has accepted, so the ids nobody has must leave none behind.
  // 300 ms is no whole number of seconds and is said as it is; 1000 ms is said as "1 s".
  const std::vector<Case> cases{
      {device->id(), 300ms, "el equipo aceptó la conexión pero no mandó su oferta en 300 ms", true},
      {"999999999", 300ms, "el equipo no respondió a la solicitud de conexión en 300 ms", false},
      {"999999998", 1000ms, "el equipo no respondió a la solicitud de conexión en 1 s", false},
  };
  // Side by side: each waits on its own.
  std::vector<test::FakePeerFactory> peers(cases.size());
  // Held by pointer because a Session cannot move: its thread and its reader keep its address.
  std::vector<std::unique_ptr<Session>> sessions;
  for (std::size_t i = 0; i < cases.size(); ++i)
    sessions.push_back(std::make_unique<Session>(runtime, server, peers[i], cases[i].id, cases[i].wait));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].motivo);
    // The whole list must match, so a retry or any extra event fails too, as does a session that
    // does not end.
    EXPECT_EQ(sessions[i]->finish(), then(until_the_request, fin(false, cases[i].motivo)));
    // Running out of time ends the session with ok false in "fin", but the task itself gives no
    // error.
    EXPECT_TRUE(sessions[i]->result) << sessions[i]->result.error().to_string();
    ASSERT_EQ(peers[i].made(), cases[i].peer_made ? 1u : 0u);
    if (!cases[i].peer_made) continue;
    const auto calls = peers[i].peer(0)->calls();
    // No offer came, so none was set on the peer, yet the peer already made is still closed, once.
    EXPECT_FALSE(calls.remote_offer);
    EXPECT_EQ(calls.closes, 1u);
  }
}

TEST_F(AttemptSession, AStopWhileWaitingForTheDeviceEndsWithCanceladoAndClosesThePeerOnceItExists) {
  auto device = silent_device();
  ASSERT_TRUE(device);
  for (const bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "aceptó, sin oferta" : "sin respuesta");
    test::FakePeerFactory peers;
    // The server keeps the requests of earlier sessions as well. Their number, taken before this
    // session starts, is the place its own request will have: 0 when there were none.
    std::size_t requests = 0;
    for (const auto& r : server.received()) requests += r.envelope["t"] == "connect_request";
    Session session(runtime, server, peers, accepted ? device->id() : "999999999", 30s);
    if (accepted) {
      // The peer's making shows that the acceptance has arrived; without this wait the stop could
      // come first and both cases would test the same thing.
      ASSERT_TRUE(peers.wait_made(1));
    } else {
      // Waits until the request is at the server, so that the stop finds the session waiting for
      // an answer. The wait of 30 s is long enough not to end it first.
      ASSERT_TRUE(server.wait_for_type("connect_request", requests));
    }
    session.handle->request_stop();
    // A stop before the session is ready counts as not ok; once it is ready, the same motivo comes
    // with ok true.
    EXPECT_EQ(session.finish(), then(until_the_request, fin(false, "cancelado")));
    ASSERT_EQ(peers.made(), accepted ? 1u : 0u);
    if (accepted) {
      EXPECT_EQ(peers.peer(0)->calls().closes, 1u);
    }
  }
}

// --- a device scripted through the signaling server -------------------------------------------------

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }
json json_of(const std::vector<std::uint8_t>& bytes) { return json::parse(bytes.begin(), bytes.end()); }

// The offer is answered with the fake's SDP, candidates pass both ways, the handshake is bound to
// both descriptions' fingerprints, and once the user accepts the device its sealed messages flow.
TEST_F(AttemptSession, AScriptedDeviceGoesFromTheOfferToTheSteadyStateOverTheFakePeer) {
  const std::string device_id = "123456789";
  const std::string sid = "s_guionado";
  const std::vector<std::string> capabilities{"core.v1", "term.v1"};
  test::FakePeerFactory peers;
  Session session(runtime, server, peers, device_id, 30s);
  auto request = server.wait_for_type("connect_request");
  ASSERT_TRUE(request);
  // The viewer's id as the server knows it: the address for the device's messages, and later a
  // part of the handshake's binding.
  const std::string viewer = request->from;
  // An ASSERT inside a lambda leaves only the lambda: a message that cannot be sent is recorded as
  // a failure, but the test goes on.
  auto device_says = [&](const std::string& type, json d) { ASSERT_TRUE(server.send_envelope(viewer, type, d, device_id)); };

  test::TestHost host;
  // The session id, the capabilities and the host's identity given here are used again in the
  // handshake, where both sides must hold the same ones.
  device_says("connect_response", {{"accepted", true},
                                   {"session_id", sid},
                                   {"capabilities", capabilities},
                                   {"host_public_key", host.identity.public_key_b64()}});
  ASSERT_TRUE(peers.wait_made(1));
  EXPECT_EQ(peers.setup(0).session_id, sid);
  auto peer = peers.peer(0);

  const std::string offer = test::fake_sdp(test::fake_device_fingerprint);
  device_says("offer", {{"session_id", sid}, {"sdp", offer}});
  // Names another session and is sent before the good one. When the good candidate has reached the
  // peer this one has already been handled, so a count of exactly one shows that it was dropped.
  device_says("ice_candidate", {{"session_id", "s_otra"}, {"candidate", "candidate:9 1 udp 1 127.0.0.1 9 typ host"}});
  device_says("ice_candidate", {{"session_id", sid},
                                {"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"},
                                {"sdp_mid", "0"},
                                {"sdp_mline_index", 0}});
  auto answer = server.wait_for_type("answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->envelope["to"], device_id);
  EXPECT_EQ(answer->envelope["d"], (json{{"sdp", test::FakePeerScript{}.answer}, {"session_id", sid}}));
  // The answer may go out before the candidate has been given to the peer, so this is waited for
  // and not read at once.
  ASSERT_TRUE(peer->wait_calls([](const test::FakePeer::Calls& c) { return !c.candidates.empty(); }));
  {
    const auto calls = peer->calls();
    // The offer must reach the peer unchanged, and the local description must be the same text
    // that went to the device as the answer.
    EXPECT_EQ(calls.remote_offer, offer);
    EXPECT_EQ(calls.answers_created, 1u);
    EXPECT_EQ(calls.local_answer, test::FakePeerScript{}.answer);
    ASSERT_EQ(calls.candidates.size(), 1u);
    EXPECT_EQ(calls.candidates[0].candidate, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host");
    EXPECT_EQ(calls.candidates[0].sdp_mid, "0");
    EXPECT_EQ(calls.candidates[0].sdp_mline_index, 0u);
  }

  // The other direction: a candidate found by the viewer's peer goes to the device through the
  // server, with its session id in the envelope's "d".
  rtc::LocalCandidate local{{sid, "candidate:2 1 udp 1 127.0.0.1 50001 typ host", "0", 0}};
  ASSERT_TRUE(peers.send(0, local));
  auto relayed = server.wait_for_type("ice_candidate");
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->envelope["d"], (json{{"candidate", "candidate:2 1 udp 1 127.0.0.1 50001 typ host"},
                                          {"sdp_mid", "0"},
                                          {"sdp_mline_index", 0},
                                          {"session_id", sid}}));

  // The device's half of the handshake, over the binding as it sees the session.
  auto& control = peer->channel(rtc::ChannelId::Control);
  // The viewer speaks first, and only once the channels are open. Its first message on control is
  // plain JSON, since no keys exist yet.
  ASSERT_TRUE(peers.send(0, rtc::ChannelsOpen{}));
  ASSERT_TRUE(control.wait_sent(1));
  const json init = json_of(control.sent()[0]);
  crypto::HandshakeInit viewer_init;
  viewer_init.viewer_static_key = crypto::read_b64_32(init["viewer_static_key"]).value();
  viewer_init.viewer_ephemeral_key = crypto::read_b64_32(init["viewer_ephemeral_key"]).value();
  viewer_init.viewer_nonce = crypto::read_b64_16(init["viewer_nonce"]).value();
  // What both ends mix into the handshake: the session, the two DTLS fingerprints, the
  // capabilities and both device ids. The device builds it from what it saw itself; with one field
  // different from the viewer's, the signatures would not verify.
  crypto::SessionBinding binding;
  binding.session_id = sid;
  binding.viewer_dtls = std::string(test::fake_viewer_fingerprint);
  binding.host_dtls = std::string(test::fake_device_fingerprint);
  binding.capabilities = capabilities;
  binding.viewer_device_id = crypto::parse_device_id(viewer).value();
  binding.host_device_id = crypto::parse_device_id(device_id).value();
  ASSERT_TRUE(peers.send(0, rtc::ChannelData{rtc::ChannelId::Control, bytes_of(host.respond(binding, viewer_init).json())}));
  // The viewer sends its finish only if it accepts the response, so a second message is the sign
  // that both bindings agree.
  ASSERT_TRUE(control.wait_sent(2)) << "the viewer refused the device's response";
  const json finish = json_of(control.sent()[1]);
  // The device checks the viewer's signature and confirmation here, and only then has an
  // acknowledgement to send.
  auto ack = host.finish(crypto::read_b64_64(finish["viewer_signature"]).value(),
                         crypto::read_b64_32(finish["viewer_confirmation"]).value());
  ASSERT_TRUE(ack) << "the viewer's finish does not verify against the device's binding";
  ASSERT_TRUE(peers.send(0, rtc::ChannelData{rtc::ChannelId::Control, bytes_of(test::TestHost::ack_json(*ack))}));
  auto verify = session.wait_event("verificar");
  ASSERT_TRUE(verify);
  // The host's key was made for this test, so the viewer has no earlier record of it and must ask
  // the user.
  EXPECT_EQ((*verify)["decision"], "unknown");
  // Both ends must show the same short code: that comparison is what the user decides on.
  EXPECT_EQ((*verify)["sas"], crypto::format_sas(host.secrets->sas));
  session.accept_device();

  // Sealed both ways with the keys the handshake gave.
  crypto::SessionKeys keys(host.secrets->root_key, host.identity.public_key_value(), host.secrets->sas, false);
  // The sealer and the opener keep their place in the sequence, so this one object serves all the
  // frames below; device_sends uses it by reference for that reason.
  auto control_keys = crypto::channel_keys(keys, crypto::ChannelId::Control).value();
  auto device_sends = [&](const std::string& type, json d) {
    const std::string text = vostel::json::write(json{{"d", std::move(d)}, {"t", type}});
    auto frame = crypto::seal_frame(control_keys.sealer, crypto::FrameKind::Json, bytes_of(text)).value();
    ASSERT_TRUE(peers.send(0, rtc::ChannelData{rtc::ChannelId::Control, std::move(frame)}));
  };
  // The same salt, nonce and costs go into the message and into the expected proof. The salt and
  // nonce are filled with different bytes, so swapping them would show.
  crypto::AuthChallenge challenge{std::string(crypto::proof_method), crypto::CredentialKind::SessionPassword, {}, {8, 1, 1}, {}};
  challenge.salt.fill(3);
  challenge.nonce.fill(4);
  device_sends("auth.challenge", {{"method", challenge.method},
                                  {"kind", "session_password"},
                                  {"salt", crypto::b64_encode(challenge.salt)},
                                  {"params", {{"m_cost", 8}, {"p_cost", 1}, {"t_cost", 1}}},
                                  {"nonce", crypto::b64_encode(challenge.nonce)}});
  ASSERT_TRUE(control.wait_sent(3));
  // The third message on control, after init and finish, is the first one the viewer sealed;
  // opening it shows that its sending keys match the device's receiving ones.
  auto proof_frame = crypto::open_frame(control_keys.opener, control.sent()[2]);
  ASSERT_TRUE(proof_frame);
  const json proof = json_of(proof_frame->payload);
  const std::string password = "secreto";
  // Computed from the password given to the session and the device's own keys, so equality also
  // shows that both ends derived the same binding.
  const auto expected = crypto::credential_proof(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), challenge,
      crypto::auth_binding(keys));
  EXPECT_EQ(proof["t"], "auth.proof");
  EXPECT_EQ(proof["d"], (json{{"kind", "credential"}, {"proof", crypto::b64_encode(expected.value())}}));
  // It brings no trust token, and the session goes on to be ready without one.
  device_sends("auth.ok", json::object());
  device_sends("session.ready", {{"monitors", json::array()}, {"host_name", "guionado"}});
  auto ready = session.wait_event("lista");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["host_name"], "guionado");

  session.handle->request_stop();
  auto events = session.finish();
  ASSERT_TRUE(events);
  // The session had become ready, so the user's stop is a good end: ok is true, where a stop
  // during the wait gives false.
  EXPECT_EQ(events->back(), fin(true, "cancelado"));
  EXPECT_EQ(peer->calls().closes, 1u);
}

// The certificate the connection's DTLS got must be the one the offer names before anything is sent
// on a channel: otherwise the attempt ends as a failed handshake does, without asking the user.
TEST_F(AttemptSession, ADeviceCertificateOtherThanTheOffersOrNoneEndsTheAttemptBeforeTheHandshake) {
  // Empty stands for a connection that hands over no certificate at all, which must end the
  // attempt just as a wrong one does.
  struct Case {
    std::optional<std::string> certificate;
    std::string motivo;
  };
  const std::vector<Case> cases = {
      {std::string(test::fake_other_certificate),
       "el certificado DTLS del equipo no valida: no coincide con la huella sha-256 del SDP"},
      {std::nullopt, "el certificado DTLS del equipo no valida: la conexión no lo entregó"},
  };
  const std::string device_id = "123456789";
  for (const auto& c : cases) {
    test::FakePeerScript script;
    script.remote_certificate = c.certificate;
    test::FakePeerFactory peers(script);
    // The position of c in cases, which holds only while c is a reference into the vector. Both
    // sessions use one server, so n is also the number of requests and answers already there: the
    // second case waits for index 1 and not for the first case's messages.
    const std::size_t n = static_cast<std::size_t>(&c - cases.data());
    Session session(runtime, server, peers, device_id, 30s);
    auto request = server.wait_for_type("connect_request", n);
    ASSERT_TRUE(request);
    const std::string viewer = request->from;
    auto device_says = [&](const std::string& type, json d) { ASSERT_TRUE(server.send_envelope(viewer, type, d, device_id)); };
    test::TestHost host;
    const std::string sid = "s_" + std::to_string(n);
    device_says("connect_response", {{"accepted", true},
                                     {"session_id", sid},
                                     {"capabilities", json::array()},
                                     {"host_public_key", host.identity.public_key_b64()}});
    ASSERT_TRUE(peers.wait_made(1));
    // The offer names the device's fingerprint, while the fake connection reports another
    // certificate or none; everything up to here is in order.
    device_says("offer", {{"session_id", sid}, {"sdp", test::fake_sdp(test::fake_device_fingerprint)}});
    ASSERT_TRUE(server.wait_for_type("answer", n));
    // The channels being open is the moment the viewer would start the handshake, so the
    // certificate must be refused right here.
    ASSERT_TRUE(peers.send(0, rtc::ChannelsOpen{}));

    // The test neither stops the session nor accepts the device: the session has to end by itself.
    auto events = session.finish();
    ASSERT_TRUE(events) << c.motivo;
    EXPECT_EQ(events->back(), fin(false, c.motivo));
    for (const auto& e : *events) {
      // The user must not be asked about a device whose connection is already known to be wrong,
      // and a mismatch is no reason to connect again.
      EXPECT_NE(e["tipo"], "verificar") << c.motivo;
      EXPECT_NE(e["tipo"], "reconectando") << c.motivo;
    }
    // Not even the first handshake message, with the viewer's keys and nonce, may have gone out.
    EXPECT_TRUE(peers.peer(0)->channel(rtc::ChannelId::Control).sent().empty()) << c.motivo;
    // One peer in all confirms that there was no second attempt.
    EXPECT_EQ(peers.made(), 1u);
  }
}

}  // namespace
}  // namespace vostel::viewer_core
