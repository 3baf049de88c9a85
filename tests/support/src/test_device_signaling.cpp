#include "vostel/test/test_device_signaling.hpp"

#include <deque>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "vostel/crypto/base64.hpp"
#include "vostel/signaling/ids.hpp"

namespace vostel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

struct SignalingPeer::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  std::thread thread;
  std::string device_id;
  OnEnvelope on_envelope;
  OnClosed on_closed;
  std::deque<std::string> queue;  // the thread's only
  bool writing = false;
  bool closed = false;

  // Sends the front text and calls itself again from the completion, so no two async_write calls
  // overlap, which Beast forbids. The text stays in the deque until then because asio::buffer only
  // points at it; push_back on a deque leaves references to existing elements valid.
  void write_next() {
    if (queue.empty() || closed) {
      writing = false;
      return;
    }
    writing = true;
    ws.text(true);
    ws.async_write(asio::buffer(queue.front()), [self = this](beast::error_code ec, std::size_t) {
      self->queue.pop_front();
      if (ec) {
        self->shut();
        return;
      }
      self->write_next();
    });
  }

  // Repeated calls do nothing. With three texts queued and a write in flight one text stays,
  // otherwise none. Closing the socket makes a pending read complete with an error, which is how
  // read_loop() comes to its end.
  void shut() {
    if (closed) return;
    closed = true;
    // A write in flight still reads the front text; its completion takes it off.
    queue.erase(writing && !queue.empty() ? queue.begin() + 1 : queue.begin(), queue.end());
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // A failed read throws into the calling coroutine, but malformed JSON does not: it comes back as
  // a discarded value, so callers test is_object() before using it.
  asio::awaitable<json> read_json() {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    co_return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }

  asio::awaitable<void> read_loop() {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      // Redirecting the error into ec turns a closed connection into a normal exit from the loop,
      // so on_closed still gets called.
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (!ws.got_text()) continue;
      json env = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (env.is_object() && on_envelope) on_envelope(std::move(env));
    }
    shut();
    if (on_closed) on_closed();
  }
};

namespace {

json envelope(std::string type, json d) {
  return {{"v", 1}, {"t", std::move(type)}, {"id", signaling::message_id()},
          {"ts", signaling::now_unix_ms()}, {"d", std::move(d)}};
}

// ws://HOST:PORT/PATH
std::optional<std::tuple<std::string, std::string, std::string>> split_url(const std::string& url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::tuple{authority.substr(0, colon), authority.substr(colon + 1), target};
}

}  // namespace

Result<std::unique_ptr<SignalingPeer>> SignalingPeer::connect(const std::string& url,
                                                                  const crypto::Identity& identity,
                                                                  std::optional<std::string> device_id,
                                                                  OnEnvelope on_envelope, OnClosed on_closed,
                                                                  std::chrono::milliseconds timeout) {
  auto parts = split_url(url);
  if (!parts) return fail("el equipo de prueba solo habla ws://: " + url);
  auto impl = std::make_shared<Impl>();
  impl->on_envelope = std::move(on_envelope);
  impl->on_closed = std::move(on_closed);
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  const std::string public_key = identity.public_key_b64();
  const crypto::Identity id_copy = identity;

  // The coroutine takes a raw pointer because its frame belongs to the io_context inside Impl; an
  // owning pointer there would be a cycle. Impl must therefore outlive the thread, which is why
  // the paths out of here join it first.
  asio::co_spawn(
      impl->ioc,
      [impl = impl.get(), parts = *parts, device_id, public_key, id_copy, done]() -> asio::awaitable<void> {
        try {
          auto& [host, port, target] = parts;
          tcp::resolver resolver(impl->ioc);
          auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
          co_await beast::get_lowest_layer(impl->ws).async_connect(endpoints, asio::use_awaitable);
          beast::error_code ignored;
          beast::get_lowest_layer(impl->ws).socket().set_option(tcp::no_delay(true), ignored);
          co_await impl->ws.async_handshake(host + ":" + port, target, asio::use_awaitable);
          json hello = co_await impl->read_json();
          if (!hello.is_object() || hello.value("t", "") != "server_hello") throw std::runtime_error("sin server_hello");
          auto nonce = crypto::b64_decode(hello["d"].value("nonce", ""));
          if (!nonce) throw std::runtime_error("nonce ilegible");
          const auto sig = id_copy.sign(std::string_view("vostel/register/v1"), *nonce);
          json d = {{"role", "host"},
                    {"protocol_version", 1},
                    {"public_key", public_key},
                    {"signature", crypto::b64_encode(sig)},
                    {"name", "equipo de prueba"},
                    {"platform", "linux"},
                    {"app_version", "test"},
                    {"capabilities", json::array()}};
          if (device_id) d["device_id"] = *device_id;
          const std::string text = envelope("register", std::move(d)).dump();
          impl->ws.text(true);
          co_await impl->ws.async_write(asio::buffer(text), asio::use_awaitable);
          // Other messages arriving before the verdict are read and dropped; on_envelope sees none
          // of them.
          for (;;) {
            json reply = co_await impl->read_json();
            const std::string t = reply.is_object() ? reply.value("t", "") : "";
            if (t == "register_ok") {
              // Stored before the promise is fulfilled, so the thread that waited on the future
              // can read it without a lock.
              impl->device_id = reply["d"].value("device_id", "");
              break;
            }
            if (t == "error") throw std::runtime_error("registro rechazado: " + reply["d"].dump());
          }
        } catch (const std::exception& e) {
          // A failed registration ends here without reaching read_loop(), so on_closed is not
          // called; the caller learns of it from the result alone.
          impl->shut();
          done->set_value(fail(std::string("el equipo de prueba no pudo registrarse: ") + e.what()));
          co_return;
        }
        done->set_value(Status{});
        co_await impl->read_loop();
      },
      asio::detached);
  // Started after co_spawn, since run() returns at once when the context has no work.
  impl->thread = std::thread([p = impl.get()] { p->ioc.run(); });
  if (result.wait_for(timeout) != std::future_status::ready) {
    impl->ioc.stop();
    impl->thread.join();
    return fail("el equipo de prueba no pudo registrarse a tiempo");
  }
  if (auto s = result.get(); !s) {
    impl->ioc.stop();
    impl->thread.join();
    return fail(s.error());
  }
  return std::unique_ptr<SignalingPeer>(new SignalingPeer(std::move(impl)));
}

SignalingPeer::~SignalingPeer() {
  // Let the read loop see the closed socket and end before the loop stops.
  std::promise<void> shut;
  auto shut_done = shut.get_future();
  asio::post(impl_->ioc, [impl = impl_.get(), &shut] {
    impl->shut();
    asio::post(impl->ioc, [&shut] { shut.set_value(); });
  });
  // The wait is bounded because a handler posted after run() has returned is not executed. The
  // handlers refer to the local promise, so the join below has to come before this frame ends.
  shut_done.wait_for(std::chrono::seconds(2));
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const std::string& SignalingPeer::device_id() const { return impl_->device_id; }

void SignalingPeer::send(json env) {
  // The text is serialised on the caller's thread. When a write is already in flight the text is
  // only queued, and that write's completion picks it up.
  asio::post(impl_->ioc, [impl = impl_.get(), text = env.dump()]() mutable {
    if (impl->closed) return;
    impl->queue.push_back(std::move(text));
    if (!impl->writing) impl->write_next();
  });
}

void SignalingPeer::close() {
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->shut(); });
}

}  // namespace vostel::test
