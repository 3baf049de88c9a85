/*
 * Runs an in-process WebSocket signaling server on a loopback port, with one thread driving an
 * io_context, so tests can watch and script what a client meets. Each accepted socket becomes a
 * Conn that does the handshakes, sends the greeting and hands text frames to State::on_text, which
 * registers the client, answers pings and forwards envelopes between registered devices. Test
 * threads do not write to connections themselves: they post an Out to the server's thread, and
 * they read or wait on the records guarded by State::mu. A connection is named by its index, which
 * is not reused.
 */
#include "vostel/test/signaling_server.hpp"
#include "vostel/test/deadline.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "signaling_server_cert.hpp"
#include "vostel/crypto/base64.hpp"
#include "vostel/runtime/openssl.hpp"

namespace vostel::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string b64(const unsigned char* data, std::size_t len) {
  return vostel::crypto::b64_encode(std::span<const std::uint8_t>(data, len));
}

// The decoded bytes travel in a std::string, which may hold zero bytes; nullopt means the decoder
// refused the text.
std::optional<std::string> unb64(const std::string& text) {
  auto bytes = vostel::crypto::b64_decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::string envelope_text(const std::string& type, json d, std::optional<std::string> from = std::nullopt) {
  // Atomic because envelopes are built on the server's thread and, through send_envelope, on a
  // test's thread. Being static, it is shared by the servers of one process: ids run s_1, s_2 and
  // on across them.
  static std::atomic<std::uint64_t> counter{0};
  json env = {{"v", 1}, {"t", type}, {"id", "s_" + std::to_string(++counter)}, {"ts", now_ms()}, {"d", std::move(d)}};
  if (from) env["from"] = *from;
  return env.dump();
}

// One queued write or action. Drop and Reset pass through the same queue as frames, so they take
// effect after what was queued before them. `data` is read for Text and Binary only; a Ping or
// Pong goes out with an empty payload.
struct Out {
  enum Kind { Text, Binary, Ping, Pong, Close, Drop, Reset } kind;
  std::string data;
};

}  // namespace

struct ConnBase;

struct SignalingServer::State : std::enable_shared_from_this<SignalingServer::State> {
  Options options;
  asio::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::filesystem::path dir;
  std::string cert_path;
  // Atomic because the test's thread sets it while on_text reads it without taking mu.
  std::atomic<bool> answer_pings{true};

  // Touched only on the server's thread.
  std::vector<std::shared_ptr<ConnBase>> conns;
  // Counts only the ids made up here: with first_device_id at 100, the first two clients that
  // bring no id get "100" and "101".
  std::uint32_t next_id = 0;

  // Shared with the test's thread.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Script script;
  // open, ids and requests grow together, one entry per accepted connection, so one index serves
  // all three and conns as well.
  std::vector<bool> open;
  std::vector<std::string> ids;  // by connection; empty until registered
  std::vector<UpgradeRequest> requests;
  // One entry per registration, so a device that registers again on a new connection appears
  // twice.
  std::vector<std::string> registration_order;
  std::deque<Received> received;
  std::map<std::string, std::size_t> dropped;  // envelopes let go of, by "t"
  std::map<std::string, std::string> one_time_codes;  // code -> device id

  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    // The predicate runs with mu held, so it must not call anything that locks mu again. The
    // result is the predicate's last value, false after a timeout.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, scaled(timeout), pred);
  }

  void on_text(ConnBase& conn, const std::string& text);
  std::optional<std::size_t> index_of(const std::string& device_id) const;  // needs mu
  void post_to(std::size_t connection, Out out);
};

// Hides whether the stream under a connection is TLS or plain, so that State can hold both kinds
// in one vector.
struct ConnBase : std::enable_shared_from_this<ConnBase> {
  ConnBase(SignalingServer::State& s, std::size_t i, SignalingServer::Script sc)
      : state(s), index(i), script(std::move(sc)) {}
  virtual ~ConnBase() = default;
  virtual void start() = 0;
  virtual void push(Out out) = 0;

  SignalingServer::State& state;
  std::size_t index;
  // A copy taken at accept: a later set_script changes only the connections accepted after it.
  SignalingServer::Script script;
  std::string nonce;  // decoded challenge of the greeting sent
  // Empty until a register is accepted; on_text tells a new client from a registered one by this.
  std::string device_id;
};

namespace {

// `Next` is the layer under the WebSocket: a tcp_stream, or an ssl stream over one. Its members
// are used on the server's thread alone, so the queue and the flags need no lock.
template <class Next>
struct Conn final : ConnBase {
  template <class... Args>
  Conn(SignalingServer::State& s, std::size_t i, SignalingServer::Script sc, Args&&... args)
      : ConnBase(s, i, std::move(sc)), ws(std::forward<Args>(args)...) {}

  // The coroutine holds a shared_ptr to its own connection, which therefore outlives the reset of
  // its slot in State::conns until run has ended.
  void start() override {
    asio::co_spawn(state.ioc, run(std::static_pointer_cast<Conn>(shared_from_this())), asio::detached);
  }

  // Items wait in the queue until open_ is set, since no frame can go before the WebSocket
  // handshake. While a write is running, its handler picks up the new item. After closing, items
  // are discarded.
  void push(Out out) override {
    if (closed) return;
    queue.push_back(std::move(out));
    if (open_ && !writing) write_next();
  }

  // Closes the TCP socket without a WebSocket close frame, so a pending read or write ends with an
  // error. A second call changes nothing, as mark_closed returns early.
  void drop_now() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    mark_closed();
  }

  // The body runs once per connection. Clearing open[index] under mu is what wakes wait_closed.
  // The slot in conns is emptied by a later handler, because this may be running inside a call
  // made through that very slot, such as conns[i]->push.
  void mark_closed() {
    if (closed) return;
    closed = true;
    queue.clear();
    {
      std::lock_guard lock(state.mu);
      state.open[index] = false;
      state.cv.notify_all();
    }
    // A closed connection's stream and buffers go now, not with the server: a long run makes
    // thousands of connections. Its index stays taken.
    asio::post(state.ioc, [st = &state, i = index] { st->conns[i].reset(); });
  }

  // Starts the item at the front of the queue; its completion handler calls back here, so one
  // write runs at a time, as a Beast stream requires. The item stays in the queue until the
  // handler pops it, because async_write reads from its data without copying.
  void write_next() {
    if (queue.empty() || closed) {
      writing = false;
      return;
    }
    writing = true;
    // Held by the completion handler, so the connection lives at least as long as the write it has
    // started.
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    auto done = [self](beast::error_code ec, std::size_t = 0) {
      // mark_closed may have emptied the queue while this write was pending, hence the check
      // before the pop.
      if (!self->queue.empty()) self->queue.pop_front();
      if (ec) {
        self->drop_now();
        self->writing = false;
        return;
      }
      self->write_next();
    };
    Out& out = queue.front();
    beast::error_code ignored_ec;
    switch (out.kind) {
      case Out::Text:
        ws.text(true);
        ws.async_write(asio::buffer(out.data), done);
        break;
      case Out::Binary:
        ws.binary(true);
        ws.async_write(asio::buffer(out.data), done);
        break;
      case Out::Ping:
        ws.async_ping({}, [done](beast::error_code ec) { done(ec); });
        break;
      case Out::Pong:
        ws.async_pong({}, [done](beast::error_code ec) { done(ec); });
        break;
      case Out::Close:
        // `writing` stays true until the closing handshake ends, so nothing queued after a Close
        // is sent; the handler throws it away. The read loop in run then ends with an error and
        // marks the connection closed.
        ws.async_close(websocket::close_code::normal, [self](beast::error_code) {
          self->queue.clear();
          self->writing = false;
        });
        break;
      case Out::Reset:
        // With a zero linger time, the close that follows sends a TCP reset in place of the normal
        // shutdown. The option has to be set while the socket is still open.
        beast::get_lowest_layer(ws).socket().set_option(tcp::socket::linger(true, 0), ignored_ec);
        drop_now();
        writing = false;
        break;
      case Out::Drop:
        drop_now();
        writing = false;
        break;
    }
  }

  // Does work only when `Next` is a TLS stream; for a tcp_stream the branch is compiled out. The
  // error is thrown so that run's catch treats it like any other failed handshake.
  asio::awaitable<void> handshake_tls() {
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      beast::error_code ec;
      co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw beast::system_error(ec);
    }
    co_return;
  }

  asio::awaitable<void> run(std::shared_ptr<Conn> self) {
    try {
      co_await handshake_tls();
      beast::flat_buffer buffer;
      beast::http::request<beast::http::string_body> request;
      // The upgrade request is read here and not by async_accept, so that its target and headers
      // can be stored for upgrade_request().
      co_await beast::http::async_read(ws.next_layer(), buffer, request, asio::use_awaitable);
      {
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& f : request) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        std::lock_guard lock(state.mu);
        state.requests[index] = {std::string(request.target()), std::move(headers)};
      }
      co_await ws.async_accept(request, asio::use_awaitable);
      open_ = true;
    } catch (const std::exception&) {
      // The index was given out at accept, so a client that fails its handshake still shows up in
      // wait_connections and then in wait_closed.
      drop_now();
      co_return;
    }
    send_greeting();
    // The push of a greeting already starts the queue; this call covers a Silent greeting, which
    // pushes nothing.
    if (!writing) write_next();  // what the test queued while the handshake ran
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closed) break;
      // Binary frames are read and discarded. Pings and closes from the client are answered by
      // Beast inside async_read.
      if (ws.got_text()) state.on_text(*this, beast::buffers_to_string(buffer.data()));
    }
    drop_now();
    (void)self;
  }

  // Sends what the script asks for in place of, or as, the server_hello. A Silent greeting leaves
  // the client connected with no challenge, so `nonce` stays empty.
  void send_greeting() {
    using Hello = SignalingServer::Hello;
    std::string text;
    switch (script.hello) {
      case Hello::Silent:
        return;
      case Hello::Close:
        push({Out::Close, {}});
        return;
      case Hello::Drop:
        push({Out::Drop, {}});
        return;
      case Hello::Raw:
        text = script.hello_raw;
        break;
      case Hello::Send: {
        // A nonce from the options is sent as it stands, which lets a test fix the challenge;
        // otherwise each connection gets 32 fresh random bytes in base64.
        std::string nonce_b64 = state.options.nonce.value_or("");
        if (!state.options.nonce) {
          unsigned char bytes[32];
          randombytes_buf(bytes, sizeof bytes);
          nonce_b64 = b64(bytes, sizeof bytes);
        }
        json d = {{"server_version", "test-signaling/1"},
                  {"protocol_versions", state.options.protocol_versions},
                  {"nonce", nonce_b64},
                  {"keepalive_secs", state.options.keepalive_secs},
                  {"server_time", now_ms()}};
        if (state.options.ice_servers) d["ice_servers"] = *state.options.ice_servers;
        text = envelope_text("server_hello", std::move(d));
        break;
      }
    }
    // The challenge is whatever nonce the greeting carried, also for a scripted one.
    const json hello = json::parse(text, nullptr, false);
    // A scripted greeting that is not JSON, or has no string nonce, leaves `nonce` empty, and
    // verify_register then expects a signature over the prefix alone.
    if (hello.is_object() && hello.contains("d") && hello["d"].is_object() && hello["d"].contains("nonce") &&
        hello["d"]["nonce"].is_string()) {
      nonce = unb64(hello["d"]["nonce"].get<std::string>()).value_or("");
    }
    push({Out::Text, std::move(text)});
  }

  websocket::stream<Next> ws;
  std::deque<Out> queue;
  bool writing = false;
  bool closed = false;
  bool open_ = false;  // WebSocket handshake done; writes wait for it
};

// Checks that the client holds the private key of the public key it sends. The signed message is
// the 18-byte prefix followed directly by the decoded nonce, so 50 bytes for a 32-byte nonce.
bool verify_register(const json& d, const std::string& nonce) {
  if (!d.is_object() || !d.contains("public_key") || !d["public_key"].is_string() || !d.contains("signature") ||
      !d["signature"].is_string()) {
    return false;
  }
  const auto key = unb64(d["public_key"].get<std::string>());
  const auto sig = unb64(d["signature"].get<std::string>());
  // libsodium gets bare pointers and reads fixed lengths from them, so both sizes must be checked
  // before the call.
  if (!key || !sig || key->size() != crypto_sign_PUBLICKEYBYTES || sig->size() != crypto_sign_BYTES) return false;
  const std::string message = "vostel/register/v1" + nonce;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(key->data())) == 0;
}

}  // namespace

// Searches from the newest connection, so a device that has reconnected is found on its latest
// open one. The test comes before the decrement: with three ids the body sees 2, 1 and 0, and with
// none it does not run.
std::optional<std::size_t> SignalingServer::State::index_of(const std::string& device_id) const {
  for (std::size_t i = ids.size(); i-- > 0;) {
    if (ids[i] == device_id && open[i]) return i;
  }
  return std::nullopt;
}

void SignalingServer::State::post_to(std::size_t connection, Out out) {
  // A plain pointer: the handler lives in this state's own context, so a strong reference would
  // keep the state, and every connection, alive forever when the server stops before it runs.
  asio::post(ioc, [self = this, connection, out = std::move(out)]() mutable {
    // Checked when the handler runs, not when it is posted: the connection may have closed in
    // between, and the item is then discarded.
    if (connection < self->conns.size() && self->conns[connection]) self->conns[connection]->push(std::move(out));
  });
}

// Records the frame first and only then reacts to it, so tests can also see messages that get no
// answer. Runs on the server's thread, and mu is held just around the shared records, not while
// pushing.
void SignalingServer::State::on_text(ConnBase& conn, const std::string& text) {
  json env = json::parse(text, nullptr, false);
  {
    std::lock_guard lock(mu);
    // Text that does not parse is kept as a JSON string. The device id is the one known on
    // arrival, so a first register is stored with an empty one.
    received.push_back({conn.index, conn.device_id, env.is_discarded() ? json(text) : env});
    // At least one envelope is kept, even if the option says 0. The count by type lets
    // wait_for_type go on numbering: once two pings have been let go, the oldest one kept is
    // number 2, counting from 0.
    if (received.size() > std::max<std::size_t>(options.kept_envelopes, 1)) {
      const json& gone = received.front().envelope;
      if (gone.is_object() && gone.contains("t") && gone["t"].is_string()) ++dropped[gone["t"].get<std::string>()];
      received.pop_front();
    }
    cv.notify_all();
  }
  if (!env.is_object() || !env.contains("t") || !env["t"].is_string()) return;
  const std::string type = env["t"].get<std::string>();
  const json d = env.contains("d") ? env["d"] : json();

  // Before it has registered, a connection gets an answer to `register` only; other messages are
  // recorded and go no further.
  if (conn.device_id.empty()) {
    if (type != "register") return;
    using OnRegister = SignalingServer::OnRegister;
    // The branches that return leave device_id empty, so another register on the same connection
    // runs through the script again.
    switch (conn.script.on_register) {
      case OnRegister::Silent:
        return;
      case OnRegister::Close:
        conn.push({Out::Close, {}});
        return;
      case OnRegister::Drop:
        conn.push({Out::Drop, {}});
        return;
      case OnRegister::Raw:
        conn.push({Out::Text, conn.script.register_raw});
        return;
      case OnRegister::Error:
        conn.push({Out::Text, envelope_text("error", {{"code", conn.script.error_code},
                                                      {"message", conn.script.error_message},
                                                      {"ref_id", env.value("id", "")}})});
        return;
      case OnRegister::Accept:
        break;
    }
    if (!verify_register(d, conn.nonce)) {
      conn.push({Out::Text, envelope_text("error", {{"code", "firma_invalida"},
                                                    {"message", "la firma del registro no es válida"},
                                                    {"ref_id", env.value("id", "")}})});
      return;
    }
    // A scripted id wins over the one the client asks for, and the counter is used when there is
    // neither. `assigned` tells the client that the id did not come from its own request.
    bool assigned = false;
    std::string id;
    if (conn.script.assigned_id) {
      id = *conn.script.assigned_id;
      assigned = true;
    } else if (d.contains("device_id") && d["device_id"].is_string()) {
      id = d["device_id"].get<std::string>();
    } else {
      id = std::to_string(options.first_device_id + next_id++);
      assigned = true;
    }
    // An empty id would make the connection look unregistered, so it gets a marker here, while ids
    // and register_ok carry the empty one.
    conn.device_id = id.empty() ? std::string("\x01unregistered") : id;
    {
      std::lock_guard lock(mu);
      // Stored before register_ok is queued, so a client that has read its answer can already be
      // found by connection_of.
      ids[conn.index] = id;
      registration_order.push_back(id);
      cv.notify_all();
    }
    conn.push({Out::Text, envelope_text("register_ok", {{"device_id", id}, {"assigned", assigned}, {"session_ttl_secs", 3600}})});
    return;
  }

  if (type == "ping") {
    if (!answer_pings) return;
    // The sequence value is echoed as it came, whatever its type, or as null when absent.
    json pong = {{"seq", d.is_object() && d.contains("seq") ? d["seq"] : json()}};
    conn.push({Out::Text, envelope_text("pong", std::move(pong))});
    return;
  }
  const bool addressed = env.contains("to") && env["to"].is_string() && !env["to"].get<std::string>().empty();
  if (!addressed && type == "connect_request" && d.is_object() && d.contains("one_time_code") &&
      d["one_time_code"].is_string()) {
    std::optional<std::size_t> target;
    {
      std::lock_guard lock(mu);
      auto it = one_time_codes.find(d["one_time_code"].get<std::string>());
      if (it != one_time_codes.end()) {
        target = index_of(it->second);
        // A code works once: it is used up as soon as it is found, even when its device has no
        // open connection.
        one_time_codes.erase(it);
      }
    }
    if (!target) return;
    // Overwrites whatever `from` the client wrote, so the receiver sees the id the sender
    // registered with.
    env["from"] = conn.device_id;
    conns[*target]->push({Out::Text, env.dump()});
    return;
  }
  // A message for a device with no open connection is discarded, and the sender is not told.
  if (addressed) {
    std::optional<std::size_t> target;
    {
      std::lock_guard lock(mu);
      target = index_of(env["to"].get<std::string>());
    }
    if (!target || !conns[*target]) return;
    env["from"] = conn.device_id;
    conns[*target]->push({Out::Text, env.dump()});
  }
}

SignalingServer::SignalingServer() : SignalingServer(Options{}) {}

// Returns with the port bound and listening, so a client may connect at once. The options, the TLS
// context and the certificate path are set before the thread starts, which is why they are later
// read without a lock.
SignalingServer::SignalingServer(Options options) : state_(std::make_shared<State>()) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  auto& s = *state_;
  s.options = std::move(options);
  if (s.options.tls) {
    const TestCertificate cert = make_test_certificate();
    char tmpl[] = "/tmp/vostel-signaling-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    s.dir = tmpl;
    s.cert_path = (s.dir / "cert.pem").string();
    // Only the certificate goes to disk, for cert_file(); the private key stays in memory.
    std::ofstream(s.cert_path) << cert.cert_pem;
    vostel::rt::init_openssl();
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(cert.cert_pem));
    s.tls->use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
  }
  s.acceptor.open(tcp::v4());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Port 0 lets the system choose a free port, which port() reads back from the acceptor, so
  // several servers can run side by side.
  s.acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.acceptor.listen();

  // The accept loop takes a plain pointer for the reason given in post_to: its frame lives in the
  // state's own context.
  asio::co_spawn(
      s.ioc,
      [st = state_.get()]() -> asio::awaitable<void> {
        for (;;) {
          beast::error_code ec;
          tcp::socket socket = co_await st->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          // Any accept error ends the loop, and no further connections are taken.
          if (ec) co_return;
          // Forwarded messages are small and back to back: without this each one after the first
          // waits for the previous one's delayed acknowledgement (40 ms on Linux).
          socket.set_option(tcp::no_delay(true), ec);
          // Each pass adds one entry to conns, open, ids and requests, so this size is the new
          // connection's index in all four.
          const std::size_t index = st->conns.size();
          Script script;
          {
            std::lock_guard lock(st->mu);
            script = st->script;
            // A connection counts as open from here, before any handshake, so wait_connections can
            // return before the upgrade request has been read.
            st->open.push_back(true);
            st->ids.emplace_back();
            st->requests.emplace_back();
            st->cv.notify_all();
          }
          std::shared_ptr<ConnBase> conn;
          if (st->tls) {
            conn = std::make_shared<Conn<ssl::stream<beast::tcp_stream>>>(*st, index, script, std::move(socket), *st->tls);
          } else {
            conn = std::make_shared<Conn<beast::tcp_stream>>(*st, index, script, std::move(socket));
          }
          st->conns.push_back(conn);
          // Started after the push_back, because closing the connection later resets conns[index],
          // which has to exist by then.
          conn->start();
        }
      },
      asio::detached);
  s.thread = std::thread([st = state_.get()] { st->ioc.run(); });
}

// The thread is joined first; until then conns belongs to it. The connections go while the state
// still exists, since each one refers to it and to its io_context.
SignalingServer::~SignalingServer() {
  state_->ioc.stop();
  state_->thread.join();
  state_->conns.clear();
  if (!state_->dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(state_->dir, ignored);
  }
}

std::uint16_t SignalingServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string SignalingServer::url() const {
  // The TLS address uses the name and not the IP, because the test certificate is issued for
  // "localhost" alone.
  return (state_->options.tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port()) + "/ws";
}

// Empty when the server runs without TLS.
const std::string& SignalingServer::cert_file() const { return state_->cert_path; }

void SignalingServer::set_script(Script script) {
  std::lock_guard lock(state_->mu);
  state_->script = std::move(script);
}

void SignalingServer::set_answer_pings(bool answer) { state_->answer_pings = answer; }

std::size_t SignalingServer::connection_count() const {
  std::lock_guard lock(state_->mu);
  return state_->open.size();
}

// An index not given out yet also yields false, just like a closed connection; wait_closed does
// tell the two apart.
bool SignalingServer::connection_open(std::size_t connection) const {
  std::lock_guard lock(state_->mu);
  return connection < state_->open.size() && state_->open[connection];
}

std::optional<std::size_t> SignalingServer::connection_of(const std::string& device_id) const {
  std::lock_guard lock(state_->mu);
  return state_->index_of(device_id);
}

std::vector<std::string> SignalingServer::registered_ids() const {
  std::lock_guard lock(state_->mu);
  return state_->registration_order;
}

// Counts the connections ever accepted, not those open now, so the number does not fall when a
// client leaves.
bool SignalingServer::wait_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->open.size() >= count; });
}

bool SignalingServer::wait_registrations(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->registration_order.size() >= count; });
}

// An index that does not exist yet is waited for too: it has to appear and then close.
bool SignalingServer::wait_closed(std::size_t connection, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return connection < state_->open.size() && !state_->open[connection]; });
}

std::vector<SignalingServer::Received> SignalingServer::received() const {
  std::lock_guard lock(state_->mu);
  return {state_->received.begin(), state_->received.end()};
}

// `match` is called with mu held, so it must not call methods of this server that lock it. It sees
// only the envelopes still kept, and may see the same one again each time the wait wakes.
std::optional<SignalingServer::Received> SignalingServer::wait_for(const std::function<bool(const Received&)>& match,
                                                                   std::chrono::milliseconds timeout) const {
  std::optional<Received> found;
  state_->wait(timeout, [&] {
    for (const auto& r : state_->received) {
      if (match(r)) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<SignalingServer::Received> SignalingServer::wait_for_type(const std::string& type, std::size_t nth,
                                                                        std::chrono::milliseconds timeout) const {
  std::optional<Received> found;
  state_->wait(timeout, [&] {
    const auto gone = state_->dropped.find(type);
    // `nth` counts from 0 and includes envelopes already let go. With one dropped, nth 1 is the
    // first match still kept; an nth below the dropped count is no longer found and yields
    // nullopt.
    std::size_t seen = gone == state_->dropped.end() ? 0 : gone->second;
    for (const auto& r : state_->received) {
      if (r.envelope.is_object() && r.envelope.value("t", json()) == type && seen++ == nth) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Like the other senders below, this returns before anything is written: the server's thread does
// the write later.
void SignalingServer::send_text(std::size_t connection, std::string text) {
  state_->post_to(connection, {Out::Text, std::move(text)});
}
void SignalingServer::send_binary(std::size_t connection, std::string bytes) {
  state_->post_to(connection, {Out::Binary, std::move(bytes)});
}
void SignalingServer::send_ping(std::size_t connection) { state_->post_to(connection, {Out::Ping, {}}); }
void SignalingServer::send_pong(std::size_t connection) { state_->post_to(connection, {Out::Pong, {}}); }
void SignalingServer::send_close(std::size_t connection) { state_->post_to(connection, {Out::Close, {}}); }
void SignalingServer::drop(std::size_t connection) { state_->post_to(connection, {Out::Drop, {}}); }
void SignalingServer::reset(std::size_t connection) { state_->post_to(connection, {Out::Reset, {}}); }

// Empty for an unknown index, and also until the client's upgrade request has been read.
SignalingServer::UpgradeRequest SignalingServer::upgrade_request(std::size_t connection) const {
  std::lock_guard lock(state_->mu);
  return connection < state_->requests.size() ? state_->requests[connection] : UpgradeRequest{};
}

// True means that the device had an open connection when it was looked up, not that the message
// has arrived.
bool SignalingServer::send_envelope(const std::string& to, const std::string& type, json d,
                                    std::optional<std::string> from) {
  const auto target = connection_of(to);
  if (!target) return false;
  state_->post_to(*target, {Out::Text, envelope_text(type, std::move(d), std::move(from))});
  return true;
}

// Adding the same code again points it at the new device.
void SignalingServer::add_one_time_code(const std::string& code, const std::string& device_id) {
  std::lock_guard lock(state_->mu);
  state_->one_time_codes[code] = device_id;
}

}  // namespace vostel::test
