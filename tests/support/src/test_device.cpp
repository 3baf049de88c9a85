/*
 * Plays the remote device for tests: it answers a viewer's connect_request over signaling, offers
 * media, runs the key handshake and the authentication, then serves terminal, file and tunnel
 * messages, misbehaving where its configuration says so. Signaling input, media output and the
 * test's commands are posted as Events, and one coroutine, Impl::run, takes them in turn, so the
 * current DeviceSession needs no lock. A channel message goes through on_channel, which opens and
 * queues it, to handle, which awaits the work. What tests read or wait for, such as the message
 * logs, the stage and the last error, is kept in Impl under `mu`.
 */
#include "vostel/test/test_device.hpp"

#include <atomic>
#include <algorithm>
#include <deque>
#include <sodium.h>
#include <stdlib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vostel/test/test_device_signaling.hpp"
#include "vostel/agent/rtc/viewer.hpp"
#include "vostel/agent/session/control.hpp"
#include "vostel/agent/session/transfer.hpp"
#include "vostel/agent/session/tunnel.hpp"
#include "vostel/crypto/base64.hpp"
#include "vostel/crypto/frames.hpp"
#include "vostel/crypto/handshake.hpp"
#include "vostel/crypto/proof.hpp"
#include "vostel/runtime/blocking.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/runtime/select.hpp"
#include "vostel/signaling/ids.hpp"
#include "vostel/test/test_host.hpp"
#include "vostel/test/deadline.hpp"
#include "vostel/test/file_offer.hpp"

namespace vostel::test {
namespace {

namespace asio = boost::asio;
namespace session = agent::session;
using nlohmann::json;
using tcp = asio::ip::tcp;

// The offer with its fingerprint lines rewritten as `how` says; the value named instead is a
// sha-256 digest of no certificate.
std::string offer_with_fingerprints(std::string sdp, OfferFingerprint how) {
  if (how == OfferFingerprint::Own) return sdp;
  constexpr std::string_view prefix = "a=fingerprint:";
  std::string foreign = "sha-256 5A";
  // One pair from the literal and 31 from the loop make 32, the length of a SHA-256 digest.
  for (int i = 1; i < 32; ++i) foreign += ":5A";
  std::vector<std::size_t> lines;
  // Only a match at the start of a line counts, so the same text inside another line is left
  // alone.
  for (std::size_t at = sdp.find(prefix); at != std::string::npos; at = sdp.find(prefix, at + 1))
    if (at == 0 || sdp[at - 1] == '\n') lines.push_back(at);
  if (lines.empty()) return sdp;
  if (how == OfferFingerprint::TwoCertificates) {
    // The device's own fingerprint stays, and the foreign one gets a line of its own after the
    // last.
    const std::size_t end = sdp.find('\n', lines.back());
    sdp.insert(end == std::string::npos ? sdp.size() : end + 1, std::string(prefix) + foreign + "\r\n");
    return sdp;
  }
  // From the last, so the earlier positions stay where they are.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::size_t value = *it + prefix.size();
    // The line ending stays outside the replaced range, whether it is CRLF or LF.
    const std::size_t end = sdp.find_first_of("\r\n", value);
    sdp.replace(value, (end == std::string::npos ? sdp.size() : end) - value, foreign);
  }
  return sdp;
}

using Bytes = std::vector<std::uint8_t>;

// The index is the channel number used throughout: 0 for control, 1 for input, 2 for bulk.
constexpr std::string_view labels[3] = {"vostel/control", "vostel/input", "vostel/bulk"};

struct SignalIn {
  json envelope;
};
struct SignalClosed {};
// `gen` names the session whose peer produced the event; handle_event ignores events of a session
// that has since been replaced.
struct OfferMade {
  std::uint64_t gen;
  std::string sdp;
};
struct CandidateMade {
  std::uint64_t gen;
  std::uint32_t mline;
  std::string candidate;
};
struct ChannelMessage {
  std::uint64_t gen;
  std::string label;
  Bytes data;
};
// Work a test asked for, run inside the loop so that it may touch the session without a lock.
struct Action {
  std::function<rt::Task<void>(TestDevice::Impl&)> run;
};
struct StopLoop {};
using Event = std::variant<SignalIn, SignalClosed, OfferMade, CandidateMade, ChannelMessage, Action, StopLoop>;

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> out;
  randombytes_buf(out.data(), N);
  return out;
}

// Missing key, wrong type and undecodable text all give nullopt. `contains` has to come before the
// index, because operator[] on a const json must not be used with a missing key.
std::optional<Bytes> b64_field(const json& d, const char* key) {
  if (!d.is_object() || !d.contains(key) || !d[key].is_string()) return std::nullopt;
  return crypto::b64_decode(d[key].get<std::string>());
}

// Accepts the exact length only: neither short nor long input is padded or cut.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed(const std::optional<Bytes>& bytes) {
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// An empty string stands for a missing key, a value that is not a string and a `d` that is not an
// object, so callers can read fields without checking first.
std::string text_of(const json& d, const char* key) {
  return d.is_object() && d.contains(key) && d[key].is_string() ? d[key].get<std::string>() : std::string();
}

json kdf_json(const crypto::KdfParams& p) {
  return {{"m_cost", p.m_cost}, {"p_cost", p.p_cost}, {"t_cost", p.t_cost}};
}

}  // namespace

// One connect_request's session: its peer, handshake, keys and protocol state.
struct DeviceSession {
  // Counts up from 1 within one device; the media callbacks carry it so that late events can be
  // told apart.
  std::uint64_t gen = 0;
  // A copy taken when the session starts, so configure() changes the next session and not this
  // one.
  TestDeviceConfig config;
  std::string viewer_id;
  std::string session_id;
  std::unique_ptr<DeviceMedia> media;
  std::string offer_sdp;
  bool offer_sent = false;
  // Candidates found before the offer has gone out. They are held and sent right after it, so the
  // viewer gets none ahead of the offer.
  std::vector<std::pair<std::uint32_t, std::string>> early_candidates;
  std::string answer_sdp;
  TestHost host;
  // Goes from AwaitInit through AwaitFinish to Done. Failed is final for the session: on_handshake
  // has no branch for it, so later handshake messages are ignored.
  enum class Hs { AwaitInit, AwaitFinish, Done, Failed } hs = Hs::AwaitInit;
  std::optional<crypto::SessionKeys> keys;
  std::vector<crypto::ChannelCipher> ciphers;  // by channel id, once handshaken
  // Set by send_challenge and cleared once a proof is accepted; a proof that comes while it is
  // empty is ignored.
  std::optional<crypto::AuthChallenge> challenge;
  std::optional<crypto::AuthChallenge> token_challenge;
  std::uint64_t attempts_left = 0;
  session::TransferRegistry transfers;
  session::TunnelRegistry tunnels;
  std::map<std::string, std::pair<std::string, std::uint16_t>> destinations;  // tunnel id -> host, port
  std::map<std::string, bool> corrupted;                                       // download id -> done

  DeviceSession(std::filesystem::path dir, rt::Sender<session::TunnelEvent> tunnel_tx)
      : transfers(std::move(dir)), tunnels(std::move(tunnel_tx)) {}
  // `media` is null here when retire_session has already taken it, or when the session never got
  // as far as starting it.
  ~DeviceSession() {
    if (media) media->stop();
  }
};

// The messages a device received or sent: the latest `limit` of them, so a long run (many
// sessions, big transfers) does not keep every message. `dropped` counts the ones let go by type,
// so that "the nth message of a type" keeps its meaning.
struct MessageLog {
  // Replaced in TestDevice::start by the configured number, which is at least 1.
  std::size_t limit = 1024;
  std::deque<TestDevice::Message> kept;
  std::map<std::string, std::size_t> dropped;
  std::uint64_t total = 0;  // every message ever added

  // With a limit of 2, adding messages of types a, b and c keeps b and c and counts one dropped a.
  void add(TestDevice::Message m) {
    ++total;
    kept.push_back(std::move(m));
    if (kept.size() > limit) {
      ++dropped[kept.front().type];
      kept.pop_front();
    }
  }
};

struct TestDevice::Impl {
  rt::Runtime runtime{2};
  rt::Sender<Event> inbox;
  std::optional<rt::Receiver<Event>> inbox_rx;
  rt::Sender<session::TunnelEvent> tunnel_tx;
  std::optional<rt::Receiver<session::TunnelEvent>> tunnel_rx;
  // Tunnel bytes are taken only while the bulk channel is not backed up, as the viewer does:
  // rung when its buffered amount falls back to the low mark.
  rt::Sender<std::monostate> bulk_drained_tx;
  std::optional<rt::Receiver<std::monostate>> bulk_drained_rx;
  std::unique_ptr<SignalingPeer> signaling;
  rt::TaskHandle loop;
  std::filesystem::path files_dir;
  // Read and written by the loop only, so it needs no lock.
  bool holding_acks = false;  // see TestDevice::hold_acks
  bool own_files_dir = false;
  std::string id;
  // The identity used to register with the signaling server. Sessions use config.identity, which
  // configure() can change later.
  crypto::Identity identity = crypto::Identity::generate();

  // Shared with the test's thread.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  TestDeviceConfig config;
  MessageLog received_log;
  MessageLog sent_log;
  Stage stage_ = Stage::Idle;
  std::atomic<std::uint64_t> viewer_departures_{0};
  // Numbers the connect_requests, refused ones included; record() stamps each message with it.
  std::uint64_t sessions_ = 0;
  std::optional<std::uint64_t> sas_;
  std::string session_id_;
  std::optional<bool> proof_ok_;
  std::string error_;

  // The device task's own.
  std::unique_ptr<DeviceSession> s;
  std::uint64_t next_gen = 0;
  std::string last_viewer;  // where signal() goes once the session is gone

  // The result is ignored, so an event that cannot be queued is lost. start asks for a queue of 1
  // << 20, that is 1,048,576 entries.
  void post(Event event) { (void)inbox.try_send(std::move(event)); }

  void set_stage(Stage stage) {
    std::lock_guard lock(mu);
    stage_ = stage;
    cv.notify_all();
  }
  // Holds the latest error only; start_session clears it.
  void set_error(std::string text) {
    std::lock_guard lock(mu);
    error_ = std::move(text);
    cv.notify_all();
  }
  // `raw` is just the size of the binary part: its bytes are not kept. The notify wakes wait_for
  // and wait_sent.
  void record(bool incoming, std::string channel, std::string type, json payload, json message, std::size_t raw = 0) {
    std::lock_guard lock(mu);
    (incoming ? received_log : sent_log)
        .add({std::move(channel), std::move(type), std::move(payload), std::move(message), raw, sessions_});
    cv.notify_all();
  }

  // ---- signaling ------------------------------------------------------------------------------

  void signal_out(const std::string& type, json d, const std::string& to) {
    json env = {{"v", 1}, {"t", type}, {"id", signaling::message_id()}, {"ts", signaling::now_unix_ms()},
                {"to", to}, {"d", d}};
    // Recorded before sending, so a test that sees the viewer react will find the message in the
    // sent log.
    record(false, "signaling", type, d, env);
    if (signaling) signaling->send(std::move(env));
  }

  void on_signal(json env) {
    const std::string type = text_of(env, "t");
    const json d = env.contains("d") ? env["d"] : json();
    record(true, "signaling", type, d, env);
    const std::string from = text_of(env, "from");
    if (type == "connect_request") {
      // A request that came by a one-time code proves that code, once, in place of the password.
      std::optional<std::string> code;
      if (d.is_object() && d.contains("one_time_code") && d["one_time_code"].is_string())
        code = d["one_time_code"].get<std::string>();
      // Taken from any sender, and it replaces the session in progress; the checks below hold for
      // the other types only.
      start_session(from, std::move(code));
      return;
    }
    if (!s || from != s->viewer_id) return;
    // Answers and candidates must name the current session, so late ones from an earlier session
    // of the same viewer are dropped. peer_gone and session_close are matched by sender alone.
    if (text_of(d, "session_id") != s->session_id && (type == "answer" || type == "ice_candidate")) return;
    if (type == "answer" && s->media) {
      // Kept because the handshake later reads the viewer's DTLS fingerprint from it.
      s->answer_sdp = text_of(d, "sdp");
      s->media->set_answer(s->answer_sdp);
    } else if (type == "ice_candidate" && s->media) {
      std::uint32_t mline = 0;
      if (d.contains("sdp_mline_index") && d["sdp_mline_index"].is_number_unsigned())
        mline = d["sdp_mline_index"].get<std::uint32_t>();
      s->media->add_candidate(mline, text_of(d, "candidate"));
    } else if (type == "peer_gone" || type == "session_close") {
      s.reset();
      set_stage(Stage::Idle);
    }
  }

  // A replaced session's peer is torn down on a thread of its own: stopping a pipeline waits for
  // its threads (about 20 ms here), which would hold up the next session's connect_response.
  std::thread retiring;
  void retire_session() {
    if (!s) return;
    // Taken out first, so that destroying the session does not stop the media on the loop itself.
    std::unique_ptr<DeviceMedia> media = std::move(s->media);
    s.reset();
    if (!media) return;
    // One teardown at a time. The join is also needed because assigning to a std::thread that is
    // still joinable ends the program.
    if (retiring.joinable()) retiring.join();
    retiring = std::thread([media = std::move(media)]() mutable { media.reset(); });
  }

  void start_session(const std::string& viewer, std::optional<std::string> code = std::nullopt) {
    retire_session();
    last_viewer = viewer;
    TestDeviceConfig cfg;
    {
      std::lock_guard lock(mu);
      cfg = config;
      // Changes this session's copy only. The code becomes the password to prove, and no token
      // challenge is offered beside it.
      if (code) {
        cfg.auth.kind = "one_time_code";
        cfg.auth.password = *code;
        cfg.auth.token_challenge = false;
      }
      // The connect_request was recorded before this step, so it carries the previous count: 0 for
      // the first one, while the reply to it carries 1.
      ++sessions_;
      sas_.reset();
      proof_ok_.reset();
      error_.clear();
      stage_ = Stage::Connecting;
      cv.notify_all();
    }
    // A refusal still counts in sessions_, but creates no DeviceSession, so later messages from
    // that viewer are ignored until it asks again.
    if (!cfg.accept) {
      json d = {{"accepted", false}, {"session_id", ""}};
      if (cfg.refuse_reason) d["reason"] = *cfg.refuse_reason;
      signal_out("connect_response", d, viewer);
      set_stage(Stage::Idle);
      return;
    }
    s = std::make_unique<DeviceSession>(files_dir, tunnel_tx);
    s->gen = ++next_gen;
    s->viewer_id = viewer;
    s->session_id = cfg.session_id.value_or("s_" + signaling::random_id(12));
    s->attempts_left = cfg.auth.attempts_left;
    // The identity of the configuration: a test may give the device a new one between sessions.
    s->host.identity = cfg.identity;
    // `cfg` is moved from here; the code below must read s->config.
    s->config = std::move(cfg);
    {
      std::lock_guard lock(mu);
      session_id_ = s->session_id;
    }
    // Goes out before the media starts, and the offer comes back through the event queue, so the
    // viewer gets this message first.
    signal_out("connect_response",
               {{"accepted", true},
                {"session_id", s->session_id},
                {"capabilities", s->config.capabilities},
                {"host_public_key", s->host.identity.public_key_b64()}},
               viewer);
    // Without an offer the session exists but has no media, and sends on its channels do nothing.
    if (!s->config.send_offer) return;

    DeviceMediaConfig mc;
    mc.monitors = s->config.monitors;
    mc.resizable = s->config.resizable;
    mc.content = s->config.content;
    mc.width = s->config.width;
    mc.height = s->config.height;
    mc.fps = s->config.fps;
    mc.local_addresses = s->config.ice_addresses;
    mc.backend = s->config.media_backend;
    DeviceCallbacks cb;
    // Captured by value, because a callback may still fire when `s` already points to another
    // session. The callbacks that bring session data only post it; the loop does the rest.
    const std::uint64_t gen = s->gen;
    cb.on_offer = [this, gen](std::string sdp) { post(OfferMade{gen, std::move(sdp)}); };
    cb.on_candidate = [this, gen](std::uint32_t mline, std::string cand) {
      post(CandidateMade{gen, mline, std::move(cand)});
    };
    cb.on_message = [this, gen](std::string label, Bytes data, bool) {
      post(ChannelMessage{gen, std::move(label), std::move(data)});
    };
    // On a stack thread, which a teardown under `mu` may be waiting for: no lock here.
    cb.on_viewer_gone = [this] { viewer_departures_.fetch_add(1); };
    cb.on_sender_stats = s->config.on_sender_stats;
    cb.on_buffered_amount_low = [drained = bulk_drained_tx](const std::string& label) mutable {
      // Only the bulk channel rings. The queue has room for one entry, so several rings before the
      // loop looks count as one.
      if (label == labels[2]) (void)drained.try_send(std::monostate{});
    };
    auto media = DeviceMedia::start(std::move(mc), std::move(cb));
    // The session stays without media: the viewer gets no offer, and the test finds the reason in
    // last_error().
    if (!media) {
      set_error(media.error().to_string());
      return;
    }
    (*media)->set_buffered_amount_low_threshold(labels[2], agent::rtc::kBulkLowWater);
    s->media = std::move(*media);
  }

  void send_candidate(std::uint32_t mline, const std::string& candidate) {
    signal_out("ice_candidate",
               {{"session_id", s->session_id}, {"candidate", candidate}, {"sdp_mline_index", mline}}, s->viewer_id);
  }

  // ---- channels -------------------------------------------------------------------------------

  void send_plain(std::uint8_t channel, std::string_view text) {
    // Sends unsealed text, which the handshake needs because the ciphers do not exist yet.
    if (s && s->media) (void)s->media->send_text(labels[channel], text);
  }

  // Seals one message (Json, or Binary with `raw`) and sends it; false when it could not go.
  bool send_sealed(std::uint8_t channel, const json& message, const std::optional<Bytes>& raw) {
    // `ciphers` is empty until the handshake is done and then holds one per channel, so this also
    // refuses anything sent too early.
    if (!s || !s->media || s->ciphers.size() != 3 || channel > 2) return false;
    const std::string text = session::write_control_message(message);
    crypto::CryptoResult<crypto::Bytes> frame = [&] {
      if (!raw) {
        return crypto::seal_frame(s->ciphers[channel].sealer, crypto::FrameKind::Json,
                                  crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      }
      Bytes plain;
      plain.reserve(2 + text.size() + raw->size());
      // A Binary frame is a two-byte big-endian length, the JSON text, then the raw bytes. A JSON
      // text of 300 bytes gives 0x01 0x2c. The text must therefore stay below 65,536 bytes.
      plain.push_back(static_cast<std::uint8_t>(text.size() >> 8));
      plain.push_back(static_cast<std::uint8_t>(text.size() & 0xff));
      plain.insert(plain.end(), text.begin(), text.end());
      plain.insert(plain.end(), raw->begin(), raw->end());
      return crypto::seal_frame(s->ciphers[channel].sealer, crypto::FrameKind::Binary, plain);
    }();
    if (!frame) return false;
    // The frame is dropped after sealing, so the sealer has been used for it as for a sent one.
    // Nothing is recorded, and the caller sees success.
    if (lose_next) {
      lose_next = false;
      return true;
    }
    // Recorded before the send, so the log also holds a message that the channel then refused.
    record(false, std::string(labels[channel]), text_of(message, "t"), message.contains("d") ? message["d"] : json(),
           message, raw ? raw->size() : 0);
    return static_cast<bool>(s->media->send(labels[channel], *frame));
  }

  bool lose_next = false;  // the next sealed frame is dropped instead of sent

  bool send_message(std::uint8_t channel, const std::string& type, json payload,
                    const std::optional<Bytes>& raw = std::nullopt) {
    return send_sealed(channel, session::control_message(type, payload), raw);
  }

  void on_channel(std::string label, Bytes data) {
    // The first message on any channel, known or not, shows that the channels are open.
    if (stage_snapshot() == Stage::Connecting) set_stage(Stage::ChannelsOpen);
    const auto channel = crypto::channel_from_label(label);
    if (!channel) return;
    const auto id = static_cast<std::uint8_t>(*channel);
    // Until the handshake is done only the control channel is heard, as plain text; data on the
    // others is ignored.
    if (s->hs != DeviceSession::Hs::Done) {
      if (id == 0) on_handshake(std::string(data.begin(), data.end()));
      return;
    }
    auto opened = crypto::open_frame(s->ciphers[id].opener, data);
    if (!opened) {
      set_error("frame que no abre en " + label);
      return;
    }
    std::span<const std::uint8_t> header(opened->payload);
    std::optional<Bytes> raw;
    if (opened->kind == crypto::FrameKind::Binary) {
      // Undoes the layout written by send_sealed. A length of 5 puts the JSON in bytes 2 to 6 and
      // the raw part from byte 7; a frame shorter than its stated length is dropped.
      if (header.size() < 2) return;
      const std::size_t len = static_cast<std::size_t>(header[0]) << 8 | header[1];
      if (header.size() < 2 + len) return;
      // Copied before `header` is narrowed, since the raw part lies beyond the JSON.
      raw.emplace(header.begin() + 2 + len, header.end());
      header = header.subspan(2, len);
    }
    json message = json::parse(header.begin(), header.end(), nullptr, false);
    if (!message.is_object()) {
      set_error("mensaje que no es JSON en " + label);
      return;
    }
    const std::string type = text_of(message, "t");
    json d = message.contains("d") ? message["d"] : json();
    record(true, label, type, d, message, raw ? raw->size() : 0);
    // Only queued here, because the handling may have to await and this method is no coroutine.
    // handle_event works through the queue right after.
    pending.push_back({id, type, std::move(d), std::move(raw)});
  }

  struct Pending {
    std::uint8_t channel;
    std::string type;
    json d;
    std::optional<Bytes> raw;
  };
  std::vector<Pending> pending;  // opened messages waiting for their (awaitable) handling

  Stage stage_snapshot() const {
    std::lock_guard lock(mu);
    return stage_;
  }

  // ---- handshake ------------------------------------------------------------------------------

  void on_handshake(const std::string& text) {
    const json j = json::parse(text, nullptr, false);
    if (s->hs == DeviceSession::Hs::AwaitInit) {
      record(true, "vostel/control", "hs_init", j, j);
      // The exact sizes are checked here, so the handshake code below gets whole arrays.
      auto key = fixed<32>(b64_field(j, "viewer_static_key"));
      auto eph = fixed<32>(b64_field(j, "viewer_ephemeral_key"));
      auto nonce = fixed<16>(b64_field(j, "viewer_nonce"));
      if (!key || !eph || !nonce) {
        s->hs = DeviceSession::Hs::Failed;
        set_error("HandshakeInit ilegible");
        return;
      }
      // These scripts break off after the viewer's first message. `hs` stays at AwaitInit, so a
      // second hs_init would meet the same script again.
      switch (s->config.handshake) {
        case HandshakeScript::NoResponse:
          return;
        case HandshakeScript::IceLost:
          s->media->stop();
          return;
        case HandshakeScript::ChannelClosed:
          s->media->close_channel(labels[0]);
          return;
        case HandshakeScript::PeerGone:
          signal_out("peer_gone", {{"session_id", s->session_id}}, s->viewer_id);
          return;
        default:
          break;
      }
      auto viewer_dtls = agent::rtc::sdp_dtls_fingerprint(s->answer_sdp);
      // offer_sdp is the text that was really sent, after offer_with_fingerprints, so the binding
      // covers what the viewer has seen and not what the local peer produced.
      auto host_dtls = agent::rtc::sdp_dtls_fingerprint(s->offer_sdp);
      auto viewer_device = crypto::parse_device_id(s->viewer_id);
      auto host_device = crypto::parse_device_id(id);
      if (!viewer_dtls || !host_dtls || !viewer_device || !host_device) {
        s->hs = DeviceSession::Hs::Failed;
        set_error("no se pudo armar el binding del equipo");
        return;
      }
      crypto::SessionBinding binding;
      binding.session_id = s->session_id;
      binding.viewer_dtls = *viewer_dtls;
      binding.host_dtls = *host_dtls;
      binding.capabilities = s->config.capabilities;
      // The binding then names capabilities other than those in the connect_response, so the two
      // sides no longer describe the same session.
      if (s->config.handshake == HandshakeScript::WrongBinding) {
        if (s->config.binding_capabilities) {
          binding.capabilities = *s->config.binding_capabilities;
        } else {
          binding.capabilities.push_back("extra.v1");
        }
      }
      binding.viewer_device_id = *viewer_device;
      binding.host_device_id = *host_device;
      crypto::HandshakeInit init;
      init.v = j.value("v", 1);
      init.viewer_static_key = *key;
      init.viewer_ephemeral_key = *eph;
      init.viewer_nonce = *nonce;
      auto response = s->host.respond(binding, init);
      // Flips a single bit once the signature has been made, leaving the rest of the response as
      // it was.
      if (s->config.handshake == HandshakeScript::BadSignature) response.signature[5] ^= 0x10;
      const std::string out = response.json();
      record(false, "vostel/control", "hs_resp", json::parse(out), json::parse(out));
      send_plain(0, out);
      s->hs = DeviceSession::Hs::AwaitFinish;
      return;
    }
    if (s->hs == DeviceSession::Hs::AwaitFinish) {
      record(true, "vostel/control", "hs_finish", j, j);
      auto sig = fixed<64>(b64_field(j, "viewer_signature"));
      auto confirmation = fixed<32>(b64_field(j, "viewer_confirmation"));
      std::optional<crypto::HandshakeAck> ack;
      // finish is called only when both fields have their exact size; otherwise `ack` stays empty
      // and the handshake fails below.
      if (sig && confirmation) ack = s->host.finish(*sig, *confirmation);
      // The viewer's key comes from the init stored in the host object and not from this message.
      auto viewer_key = crypto::PublicKey::from_bytes(s->host.init.viewer_static_key);
      if (!ack || !viewer_key) {
        s->hs = DeviceSession::Hs::Failed;
        set_error("el HandshakeFinish del visor no valida");
        return;
      }
      const std::string out = TestHost::ack_json(*ack);
      record(false, "vostel/control", "hs_ack", json::parse(out), json::parse(out));
      // Known before the ack leaves: the viewer shows the SAS as soon as the ack arrives.
      {
        std::lock_guard lock(mu);
        sas_ = s->host.secrets->sas;
      }
      send_plain(0, out);
      s->keys.emplace(s->host.secrets->root_key, *viewer_key, s->host.secrets->sas, false);
      // Pushed in channel number order, because `ciphers` is indexed by that number.
      for (auto ch : {crypto::ChannelId::Control, crypto::ChannelId::Input, crypto::ChannelId::Bulk})
        s->ciphers.push_back(std::move(*crypto::channel_keys(*s->keys, ch)));
      s->hs = DeviceSession::Hs::Done;
      {
        std::lock_guard lock(mu);
        stage_ = Stage::Handshaken;
        cv.notify_all();
      }
      // With neither setting on, the session rests at Handshaken until the test calls
      // send_challenge() or send_ready().
      if (s->config.auth.challenge) {
        send_challenge();
      } else if (s->config.send_ready) {
        send_ready();
      }
    }
  }

  // ---- authentication -------------------------------------------------------------------------

  void send_challenge() {
    // A test may call this when no session exists, so that case does nothing.
    if (!s) return;
    const auto& a = s->config.auth;
    crypto::AuthChallenge c;
    c.method = a.method;
    // An unknown kind is sent to the viewer under its configured name, while the local proof is
    // computed as for a session password.
    c.kind = crypto::credential_kind_from_name(a.kind).value_or(crypto::CredentialKind::SessionPassword);
    c.salt = random_bytes<16>();
    c.params = a.params;
    c.nonce = random_bytes<16>();
    json d = {{"method", a.method},
              {"kind", a.kind},
              {"salt", crypto::b64_encode(c.salt)},
              {"params", kdf_json(a.params)},
              {"nonce", crypto::b64_encode(c.nonce)}};
    // Dropped first, so a token challenge from an earlier round cannot be answered after this one.
    s->token_challenge.reset();
    if (a.token_challenge) {
      // Shares the method, kind and nonce of the main challenge and differs in its salt and cost
      // parameters, which is why only those two are sent.
      crypto::AuthChallenge t = c;
      t.salt = random_bytes<16>();
      t.params = a.token_params;
      d["token_challenge"] = {{"salt", crypto::b64_encode(t.salt)}, {"params", kdf_json(t.params)}};
      s->token_challenge = t;
    }
    s->challenge = c;
    send_message(0, "auth.challenge", d);
  }

  // Computes the expected proof itself and compares. The viewer's answer is checked against the
  // one password, or, for a trust token, against each configured token in turn.
  rt::Task<void> on_proof(json d) {
    if (!s->challenge) co_return;
    const std::string kind = text_of(d, "kind");
    const auto proof = fixed<32>(b64_field(d, "proof"));
    // Derived from this session's keys, so a proof made for another session does not match.
    const crypto::Key32 binding = crypto::auth_binding(*s->keys);
    std::vector<std::string> secrets;
    crypto::AuthChallenge challenge = *s->challenge;
    const bool token = kind == "trust_token";
    if (token) {
      // If no token challenge was sent, `secrets` stays empty and a token proof fails.
      if (s->token_challenge) {
        challenge = *s->token_challenge;
        secrets = s->config.auth.trust_tokens;
      }
    } else {
      secrets.push_back(s->config.auth.password);
    }
    bool ok = false;
    if (proof) {
      // The key derivation is costly by design, so it goes through run_blocking. Capturing by
      // reference works because this frame keeps the locals until the await is over.
      ok = co_await rt::run_blocking([&] {
        for (const auto& secret : secrets) {
          auto expected = crypto::credential_proof(
              crypto::ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), challenge,
              binding);
          // Compared in constant time; a secret whose proof cannot be computed is passed over.
          if (expected && crypto::ct_equal(*expected, *proof)) return true;
        }
        return false;
      });
    }
    if (!s) co_return;
    {
      std::lock_guard lock(mu);
      proof_ok_ = ok;
      cv.notify_all();
    }
    const auto& a = s->config.auth;
    if (ok) {
      json ok_d = json::object();
      if (!a.issued_token.empty()) {
        ok_d["trust_token"] = a.issued_token;
        ok_d["trust_token_expires_at"] = a.issued_token_expires_at;
      }
      send_message(0, "auth.ok", ok_d);
      // Once accepted, a further proof finds no challenge and is ignored.
      s->challenge.reset();
      set_stage(Stage::Authenticated);
      if (s->config.send_ready) send_ready();
      co_return;
    }
    // Only failed passwords cost an attempt, not failed tokens, and the count stops at 0.
    if (!token && s->attempts_left > 0) --s->attempts_left;
    json failed = {{"attempts_left", s->attempts_left}};
    if (a.locked_until) failed["locked_until"] = *a.locked_until;
    send_message(0, "auth.failed", failed);
    // The new round has a fresh salt and nonce. Going from 1 attempt to 0 sends no new challenge.
    // Without challenge_again the old challenge stays, and the next proof is checked against it.
    if (a.challenge_again && s->attempts_left > 0) send_challenge();
  }

  void send_ready() {
    if (!s) return;
    const auto& c = s->config;
    json monitors = c.ready_monitors;
    // Null means that the test gave no list, so one is built from the configured monitors, side by
    // side: at a width of 1920 the second starts at x 1920. The first is the primary.
    if (monitors.is_null()) {
      monitors = json::array();
      for (std::size_t i = 0; i < c.monitors.size(); ++i) {
        monitors.push_back({{"id", c.monitors[i].name},
                            {"track_id", "vostel-" + c.monitors[i].name},
                            {"x", static_cast<int>(i) * c.width},
                            {"y", 0},
                            {"width", c.width},
                            {"height", c.height},
                            {"primary", i == 0}});
      }
    }
    send_message(0, "session.ready",
                 {{"monitors", monitors},
                  {"active_monitor", c.monitors.empty() ? std::string() : c.monitors[0].name},
                  {"quality", c.quality},
                  {"host_name", c.host_name},
                  {"platform", c.platform}});
    set_stage(Stage::Ready);
  }

  // ---- the peer protocol ----------------------------------------------------------------------

  rt::Task<void> handle(Pending m) {
    const json& d = m.d;
    if (m.channel == 0) {
      if (m.type == "auth.proof") {
        co_await on_proof(d);
      } else if (m.type == "term.open") {
        send_message(0, "term.opened", {{"term_id", text_of(d, "term_id")}, {"ok", true}});
      } else if (m.type == "term.input") {
        // The terminal is an echo: what the viewer types comes back as output.
        send_message(0, "term.data", {{"term_id", text_of(d, "term_id")}, {"data", text_of(d, "data")}});
      } else if (m.type == "term.close") {
        send_message(0, "term.close", {{"term_id", text_of(d, "term_id")}});
      }
      co_return;
    }
    // Messages on the input channel are already in the log by now and need no reply.
    if (m.channel != 2) co_return;
    if (m.raw) {
      if (m.type == "file.chunk") co_await on_chunk(text_of(d, "transfer_id"), std::move(*m.raw));
      if (m.type == "tunnel.data") {
        // A missing or invalid stream id counts as stream 0.
        std::uint64_t stream = d.is_object() && d.contains("stream_id") && d["stream_id"].is_number_unsigned()
                                   ? d["stream_id"].get<std::uint64_t>()
                                   : 0;
        co_await on_tunnel_data(text_of(d, "tunnel_id"), stream, std::move(*m.raw));
      }
      co_return;
    }
    const std::string id = text_of(d, "transfer_id");
    if (m.type == "file.list") {
      send_message(2, "file.listing", {{"path", text_of(d, "path")}, {"entries", listing(text_of(d, "path"))}});
    } else if (m.type == "file.offer") {
      session::FileOffer offer;
      offer.transfer_id = id;
      offer.name = text_of(d, "name");
      offer.size = text_of(d, "size");
      offer.hash = text_of(d, "hash");
      offer.chunk_size = d.value("chunk_size", 0u);
      auto accept = co_await session::on_file_offer(s->transfers, std::move(offer));
      send_sealed(2, accept, std::nullopt);
    } else if (m.type == "file.complete") {
      // A completion for an unknown transfer gets no verdict at all.
      if (session::transfer_lookup(s->transfers, id)) {
        auto verdict = co_await session::on_file_complete(s->transfers, id);
        send_sealed(2, verdict, std::nullopt);
      }
    } else if (m.type == "file.request") {
      std::filesystem::path path = text_of(d, "path");
      // Relative paths start at the device's folder; absolute ones are used as they are.
      if (path.is_relative()) path = files_dir / path;
      auto offer = co_await offer_file(s->transfers, id, path);
      if (offer) {
        send_sealed(2, *offer, std::nullopt);
      } else {
        send_message(2, "file.cancel", {{"transfer_id", id}, {"reason", offer.error().to_string()}});
      }
    } else if (m.type == "file.accept") {
      // Only a JSON true counts as acceptance. The first chunks go out here, and the later ones
      // follow as the viewer's acks come in.
      if (d.is_object() && d.value("accepted", json()) == json(true)) {
        auto outputs = co_await session::pump_file_chunks(s->transfers, id);
        if (outputs) send_download(id, std::move(*outputs));
      } else {
        session::cancel_transfer(s->transfers, id);
      }
    } else if (m.type == "file.ack") {
      auto outputs = co_await session::on_file_ack(s->transfers, id);
      if (outputs) send_download(id, std::move(*outputs));
    } else if (m.type == "file.cancel") {
      session::cancel_transfer(s->transfers, id);
    } else if (m.type == "tunnel.open") {
      co_await on_tunnel_open(d);
    } else if (m.type == "tunnel.close") {
      const std::string tunnel = text_of(d, "tunnel_id");
      session::close_tunnel(s->tunnels, tunnel);
      s->destinations.erase(tunnel);
    }
  }

  json listing(const std::string& path) {
    std::filesystem::path dir = path.empty() ? files_dir : std::filesystem::path(path);
    if (dir.is_relative()) dir = files_dir / dir;
    json entries = json::array();
    std::error_code ec;
    // A folder that cannot be opened gives an empty listing, because the iterator is built with an
    // error code and then has nothing to walk.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::error_code size_ec;
      const bool is_dir = e.is_directory(size_ec);
      const auto size = is_dir ? 0 : e.file_size(size_ec);
      // Sizes travel as decimal strings, and folders are listed with size 0.
      entries.push_back({{"name", e.path().filename().string()}, {"size", std::to_string(size)}, {"is_dir", is_dir}});
    }
    return entries;
  }

  // Sends one batch of a download, changed as the script asks. A transfer comes in several
  // batches, so what has to be remembered between them is kept in the session.
  void send_download(const std::string& id, std::vector<session::ControlOutput> outputs) {
    const auto script = s->config.download;
    for (auto& out : outputs) {
      const std::string type = text_of(out.json, "t");
      // Spoils one byte, once per transfer: the first byte of the first chunk that is not empty
      // has its bits inverted, so 0x41 becomes 0xbe. The frame is sealed afterwards and still
      // opens, which leaves the damage to be found in the file's content.
      if (script == DownloadScript::Corrupt && type == "file.chunk" && out.raw && !out.raw->empty() &&
          !s->corrupted[id]) {
        (*out.raw)[0] ^= 0xff;
        s->corrupted[id] = true;
      }
      // The completion is held back, so the viewer cannot finish the file before the cancel below
      // reaches it.
      if (script == DownloadScript::Cancel && type == "file.complete") continue;
      // Gives up on the rest of the batch at the first failed send.
      if (!send_sealed(2, out.json, out.raw)) return;
    }
    if (script == DownloadScript::Cancel) {
      session::cancel_transfer(s->transfers, id);
      send_message(2, "file.cancel", {{"transfer_id", id}, {"reason", "cancelada en el equipo"}});
    }
  }

  rt::Task<void> on_chunk(std::string id, Bytes raw) {
    // The result is an error, nothing to send, or an ack. With hold_acks on, the chunk is still
    // taken but its ack is discarded, and it is not sent later when the hold ends.
    auto result = co_await session::on_file_chunk(s->transfers, id, std::move(raw));
    if (!result) {
      send_message(2, "file.cancel", {{"transfer_id", id}, {"reason", result.error().message()}});
    } else if (*result && !holding_acks) {
      send_sealed(2, **result, std::nullopt);
    }
  }

  rt::Task<void> on_tunnel_open(json d) {
    const std::string tunnel = text_of(d, "tunnel_id");
    const std::string host = text_of(d, "remote_host");
    const std::uint16_t port = d.is_object() && d.contains("remote_port") && d["remote_port"].is_number_unsigned()
                                   ? d["remote_port"].get<std::uint16_t>()
                                   : 0;
    auto reached = co_await dial(host, port);
    if (!s) co_return;
    if (!reached) {
      send_message(2, "tunnel.opened", {{"tunnel_id", tunnel}, {"ok", false}, {"reason", reached.error().to_string()}});
      co_return;
    }
    boost::system::error_code ignored;
    // This connection only proved that the destination can be reached; each stream dials its own
    // in on_tunnel_data.
    reached->close(ignored);
    s->destinations[tunnel] = {host, port};
    send_message(2, "tunnel.opened", {{"tunnel_id", tunnel}, {"ok", true}});
  }

  rt::Task<Result<tcp::socket>> dial(std::string host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    tcp::socket socket(ex);
    boost::system::error_code ec;
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    // Skipped when the name did not resolve. Both steps report through the same `ec`, so one error
    // text serves both.
    if (!ec) co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("el túnel no pudo llegar a " + host + ":" + std::to_string(port) + ": " + ec.message());
    co_return std::move(socket);
  }

  // The first bytes of an unknown stream open it: the tunnel's destination is dialled and the
  // stream registered. Later bytes go straight to the registered stream.
  rt::Task<void> on_tunnel_data(std::string tunnel, std::uint64_t stream, Bytes bytes) {
    const session::StreamKey key{tunnel, stream};
    if (s->tunnels.streams.contains(key)) {
      session::deliver_tunnel_data(s->tunnels, tunnel, stream, std::move(bytes));
      co_return;
    }
    auto dest = s->destinations.find(tunnel);
    // Empty data cannot open a stream, and neither can a tunnel that was never opened or is
    // already closed.
    if (bytes.empty() || dest == s->destinations.end()) co_return;
    // A copy and not a reference into the map, since dial suspends this coroutine.
    const auto [host, port] = dest->second;
    auto socket = co_await dial(host, port);
    if (!s) co_return;
    if (!socket) {
      set_error(socket.error().to_string());
      co_return;
    }
    // The bytes that opened the stream are queued before it is spawned, so they come first at the
    // destination.
    auto [tx, rx] = rt::make_queue<Bytes>(session::kStreamQueue);
    (void)tx.try_send(std::move(bytes));
    session::spawn_tunnel_stream(std::move(*socket), tunnel, stream, s->tunnels.outgoing, std::move(rx));
    session::register_tunnel_stream(s->tunnels, tunnel, stream, std::move(tx));
  }

  // ---- the loop -------------------------------------------------------------------------------

  rt::Task<void> handle_event(Event event) {
    if (auto* e = std::get_if<SignalIn>(&event)) {
      on_signal(std::move(e->envelope));
    } else if (auto* e = std::get_if<OfferMade>(&event)) {
      if (!s || e->gen != s->gen) co_return;
      s->offer_sdp = offer_with_fingerprints(std::move(e->sdp), s->config.offer_fingerprint);
      signal_out("offer", {{"session_id", s->session_id}, {"sdp", s->offer_sdp}}, s->viewer_id);
      // Set only after the offer has been handed to signaling; from then on candidates go out as
      // they are found.
      s->offer_sent = true;
      for (auto& [mline, cand] : s->early_candidates) send_candidate(mline, cand);
      s->early_candidates.clear();
    } else if (auto* e = std::get_if<CandidateMade>(&event)) {
      if (!s || e->gen != s->gen) co_return;
      if (!s->offer_sent) {
        s->early_candidates.emplace_back(e->mline, std::move(e->candidate));
      } else {
        send_candidate(e->mline, e->candidate);
      }
    } else if (auto* e = std::get_if<ChannelMessage>(&event)) {
      if (!s || e->gen != s->gen) co_return;
      on_channel(std::move(e->label), std::move(e->data));
      // Works off what on_channel has queued, one message after the other, each awaited to its
      // end.
      while (!pending.empty() && s) {
        Pending m = std::move(pending.front());
        pending.erase(pending.begin());
        co_await handle(std::move(m));
      }
      pending.clear();
    } else if (auto* e = std::get_if<Action>(&event)) {
      // The closure lives in `event`, which this frame keeps until the await is over; a coroutine
      // made from a capturing lambda needs that.
      co_await e->run(*this);
    }
  }

  rt::Task<void> run() {
    for (;;) {
      // True when there is no session or media, so that events left over from an old session's
      // tunnels are taken and discarded and do not sit in the queue.
      auto bulk_has_room = [this] {
        return !s || !s->media || s->media->buffered_amount(labels[2]) <= agent::rtc::kBulkHighWater;
      };
      // Index 0 is the inbox, index 1 the tunnels. Tunnel events are held back while the bulk
      // channel has more than the high mark buffered.
      auto r = co_await rt::select(rt::from(*inbox_rx), rt::from_gated(*tunnel_rx, *bulk_drained_rx, bulk_has_room));
      if (r.index() == 0) {
        auto& event = std::get<0>(r);
        // An empty result means that the queue has been closed, which ends the loop just as
        // StopLoop does.
        if (!event || std::holds_alternative<StopLoop>(*event)) break;
        try {
          // Awaited to the end before the next event is taken. This is why handlers need no lock
          // on the session, and why a slow dial or proof delays everything behind it.
          co_await handle_event(std::move(*event));
        } catch (const std::exception& e) {
          // A handler that throws costs only its own event: the error is noted and the loop goes
          // on.
          set_error(std::string("el equipo de prueba falló: ") + e.what());
        }
      } else if (auto& te = std::get<1>(r); te && s && s->hs == DeviceSession::Hs::Done) {
        if (auto out = session::tunnel_event_output(s->tunnels, std::move(*te))) send_sealed(2, out->json, out->raw);
      }
    }
    // Ends the last session, and with it its media, before the destructor's join returns.
    s.reset();
  }
};

Result<std::unique_ptr<TestDevice>> TestDevice::start(const std::string& signaling_url, TestDeviceConfig config) {
  if (sodium_init() < 0) return fail("libsodium no arrancó");
  auto impl = std::make_shared<Impl>();
  // The queues exist before signaling connects, because its callbacks may post at once; such
  // events wait in the inbox until the loop starts.
  auto [tx, rx] = rt::make_queue<Event>(1 << 20);
  impl->inbox = std::move(tx);
  impl->inbox_rx.emplace(std::move(rx));
  auto [ttx, trx] = rt::make_queue<session::TunnelEvent>(session::kTunnelEventQueue);
  impl->tunnel_tx = std::move(ttx);
  impl->tunnel_rx.emplace(std::move(trx));
  auto [dtx, drx] = rt::make_queue<std::monostate>(1);
  impl->bulk_drained_tx = std::move(dtx);
  impl->bulk_drained_rx.emplace(std::move(drx));
  impl->identity = config.identity;
  impl->files_dir = config.files_dir;
  if (impl->files_dir.empty()) {
    char tmpl[] = "/tmp/vostel-device-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return fail("el equipo de prueba no pudo crear su carpeta");
    impl->files_dir = tmpl;
    impl->own_files_dir = true;
  }
  // Set before any message can be recorded. A configured 0 becomes 1.
  impl->received_log.limit = impl->sent_log.limit = std::max<std::size_t>(config.kept_messages, 1);
  impl->config = std::move(config);
  // The callbacks hold a plain pointer, so signaling must be gone before Impl is; the destructor
  // sees to that.
  Impl* raw = impl.get();
  auto signaling = SignalingPeer::connect(
      signaling_url, impl->identity, impl->config.device_id,
      [raw](json env) { raw->post(SignalIn{std::move(env)}); }, [raw] { raw->post(SignalClosed{}); },
      std::chrono::seconds(10));
  if (!signaling) return fail(signaling.error());
  impl->signaling = std::move(*signaling);
  impl->id = impl->signaling->device_id();
  // Spawned last: on_handshake reads `id` without a lock, so it has to be set before the loop
  // runs.
  impl->loop = rt::spawn(impl->runtime, impl->run());
  return std::unique_ptr<TestDevice>(new TestDevice(std::move(impl)));
}

// The order matters. The loop ends first, as it alone uses the session and starts the retiring
// thread; then that thread is joined, and then signaling goes, whose callbacks point into Impl.
// The folder is removed last, and only if start created it.
TestDevice::~TestDevice() {
  impl_->post(StopLoop{});
  rt::block_on(impl_->runtime, impl_->loop.join());
  if (impl_->retiring.joinable()) impl_->retiring.join();
  impl_->signaling.reset();
  if (impl_->own_files_dir) {
    std::error_code ignored;
    std::filesystem::remove_all(impl_->files_dir, ignored);
  }
}

const std::string& TestDevice::id() const { return impl_->id; }
const crypto::Identity& TestDevice::identity() const { return impl_->identity; }
// Taken from the configuration, so it follows an identity changed through configure(), unlike
// identity().
std::string TestDevice::fingerprint() const {
  std::lock_guard lock(impl_->mu);
  return crypto::fingerprint_to_string(crypto::fingerprint(impl_->config.identity.public_key()));
}
const std::filesystem::path& TestDevice::files_dir() const { return impl_->files_dir; }

// `change` runs with the lock held, so it must not call methods of this device that lock it. The
// next connect_request is the first to see the result.
void TestDevice::configure(const std::function<void(TestDeviceConfig&)>& change) {
  std::lock_guard lock(impl_->mu);
  change(impl_->config);
}

std::vector<TestDevice::Message> TestDevice::received() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->received_log.kept.begin(), impl_->received_log.kept.end()};
}
// The total and the copy are taken under one lock, so total minus the size of the result is the
// number of messages let go.
std::vector<TestDevice::Message> TestDevice::received(std::uint64_t& total) const {
  std::lock_guard lock(impl_->mu);
  total = impl_->received_log.total;
  return {impl_->received_log.kept.begin(), impl_->received_log.kept.end()};
}
std::vector<TestDevice::Message> TestDevice::sent() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->sent_log.kept.begin(), impl_->sent_log.kept.end()};
}

namespace {
// `nth` counts from 0 over all messages of the type, dropped ones included. With two dropped, nth
// 2 is the first one still kept, while nth 1 ends the wait at once with nullopt.
std::optional<TestDevice::Message> wait_in(std::mutex& mu, std::condition_variable& cv,
                                           const MessageLog& log, const std::string& type,
                                           std::chrono::milliseconds timeout, std::size_t nth) {
  std::unique_lock lock(mu);
  std::optional<TestDevice::Message> found;
  cv.wait_for(lock, scaled(timeout), [&] {
    auto gone = log.dropped.find(type);
    std::size_t seen = gone == log.dropped.end() ? 0 : gone->second;
    if (seen > nth) return true;  // that one has been let go
    for (const auto& m : log.kept) {
      if (m.type == type && seen++ == nth) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}
}  // namespace

std::optional<TestDevice::Message> TestDevice::wait_for(const std::string& type, std::chrono::milliseconds timeout,
                                                        std::size_t nth) const {
  return wait_in(impl_->mu, impl_->cv, impl_->received_log, type, timeout, nth);
}
std::optional<TestDevice::Message> TestDevice::wait_sent(const std::string& type, std::chrono::milliseconds timeout,
                                                         std::size_t nth) const {
  return wait_in(impl_->mu, impl_->cv, impl_->sent_log, type, timeout, nth);
}

TestDevice::Stage TestDevice::stage() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stage_;
}
// Compares with the current stage only, so one that is passed through quickly may be missed:
// Handshaken can turn into Ready before the waiter wakes.
bool TestDevice::wait_stage(Stage stage, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, scaled(timeout), [&] { return impl_->stage_ == stage; });
}
std::uint64_t TestDevice::viewer_departures() const { return impl_->viewer_departures_.load(); }
std::uint64_t TestDevice::sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions_;
}
std::optional<std::uint64_t> TestDevice::sas() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sas_;
}
std::string TestDevice::session_id() const {
  std::lock_guard lock(impl_->mu);
  return impl_->session_id_;
}
std::optional<bool> TestDevice::last_proof_ok() const {
  std::lock_guard lock(impl_->mu);
  return impl_->proof_ok_;
}
std::string TestDevice::last_error() const {
  std::lock_guard lock(impl_->mu);
  return impl_->error_;
}

namespace {
// Wraps a plain function as an Action, for commands that have nothing to await.
Action act(std::function<void(TestDevice::Impl&)> f) {
  return Action{[f = std::move(f)](TestDevice::Impl& impl) -> rt::Task<void> {
    f(impl);
    co_return;
  }};
}
}  // namespace

void TestDevice::send(std::uint8_t channel, const std::string& type, json payload, std::optional<Bytes> raw) {
  // The arguments are copied, since the action runs after the caller has returned. The result of
  // sending is not reported back; wait_sent shows whether the message was sealed and logged.
  impl_->post(act([=](Impl& i) { i.send_message(channel, type, payload, raw); }));
}
void TestDevice::send_raw(std::uint8_t channel, Bytes bytes) {
  impl_->post(act([=](Impl& i) {
    // Goes out unsealed and is not logged, so a test can send bytes that the viewer cannot open.
    if (i.s && i.s->media && channel < 3) (void)i.s->media->send(labels[channel], bytes);
  }));
}
void TestDevice::send_text(std::uint8_t channel, std::string text) {
  impl_->post(act([=](Impl& i) {
    if (!i.s || !i.s->media || i.s->ciphers.size() != 3 || channel > 2) return;
    // Sealed properly but never parsed, so the text may be malformed JSON. It does not appear in
    // the sent log.
    auto frame = crypto::seal_frame(i.s->ciphers[channel].sealer, crypto::FrameKind::Json,
                                    crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (frame) (void)i.s->media->send(labels[channel], *frame);
  }));
}
void TestDevice::lose(std::uint8_t channel, const std::string& type, json payload) {
  impl_->post(act([=](Impl& i) {
    i.lose_next = true;
    i.send_message(channel, type, payload);
    // Reset by hand, because send_sealed returns before clearing the flag when there is no session
    // or cipher, and a later message would then vanish in its place.
    i.lose_next = false;
  }));
}
void TestDevice::send_ready() {
  impl_->post(act([](Impl& i) { i.send_ready(); }));
}
void TestDevice::send_notice(const std::string& code, const std::string& message, bool fatal) {
  impl_->post(act([=](Impl& i) {
    i.send_message(0, "session.error", {{"code", code}, {"message", message}, {"fatal", fatal}});
  }));
}
void TestDevice::send_stats(json report) {
  impl_->post(act([=](Impl& i) { i.send_message(0, "stats.report", report); }));
}
void TestDevice::hold_acks(bool hold) {
  // Takes effect in queue order: chunks that are already waiting are handled under the old
  // setting.
  impl_->post(act([=](Impl& i) { i.holding_acks = hold; }));
}
void TestDevice::push_clipboard(const std::string& text) {
  impl_->post(act([=](Impl& i) { i.send_message(0, "clipboard.push", {{"text", text}}); }));
}
void TestDevice::send_challenge() {
  impl_->post(act([](Impl& i) { i.send_challenge(); }));
}
void TestDevice::close_channel(std::uint8_t channel) {
  impl_->post(act([=](Impl& i) {
    if (i.s && i.s->media && channel < 3) i.s->media->close_channel(labels[channel]);
  }));
}
void TestDevice::drop_peer() {
  impl_->post(act([](Impl& i) {
    // Stops the media without any word over signaling; the session object stays.
    if (i.s && i.s->media) i.s->media->stop();
  }));
}
void TestDevice::vary_picture_size(int pictures, int width, int height) {
  impl_->post(act([=](Impl& i) {
    if (i.s && i.s->media) i.s->media->vary_size(pictures, width, height);
  }));
}
void TestDevice::close_peer() {
  impl_->post(act([](Impl& i) {
    if (i.s && i.s->media) (void)i.s->media->close_peer();
  }));
}
void TestDevice::signal(const std::string& type, json payload) {
  impl_->post(act([=](Impl& i) {
    // Addressed to the last viewer that asked to connect, so it also works after its session has
    // ended or was refused.
    i.signal_out(type, payload, i.last_viewer);
  }));
}
void TestDevice::disconnect_signaling() {
  impl_->post(act([](Impl& i) {
    if (i.signaling) i.signaling->close();
  }));
}

}  // namespace vostel::test
