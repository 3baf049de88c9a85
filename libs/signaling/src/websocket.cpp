#include "vostel/signaling/websocket.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "url.hpp"
#include "vostel/runtime/on_strand.hpp"
#include "vostel/runtime/openssl.hpp"

namespace vostel::signaling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// Room for messages read ahead of the consumer; pings and pongs seen while it is full are lost,
// which is harmless since the messages waiting there tell the same thing.
constexpr std::size_t kReadAhead = 16;

Error from_ec(std::string what, const beast::error_code& ec) { return Error(std::move(what), Error(ec.message())); }

// Signaling messages are small and often back to back (an offer, then its candidates): with
// Nagle's algorithm each one after the first waits for the previous one's delayed
// acknowledgement, 40 ms on Linux. A failure here only costs that wait.
void set_no_delay(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool is_directory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The system store, or only what SSL_CERT_FILE / SSL_CERT_DIR name when either is set
// (OpenSSL's default paths would keep the system folder in the chain of trust too).
Status load_trust(ssl::context& ctx) {
  beast::error_code ec;
  if (!env_set("SSL_CERT_FILE") && !env_set("SSL_CERT_DIR")) {
    ctx.set_default_verify_paths(ec);
    if (ec) return fail(from_ec("no se pudieron cargar los certificados del sistema", ec));
    return {};
  }
  bool loaded = false;
  if (env_set("SSL_CERT_FILE")) {
    ctx.load_verify_file(std::getenv("SSL_CERT_FILE"), ec);
    loaded = loaded || !ec;
  }
  if (env_set("SSL_CERT_DIR") && is_directory(std::getenv("SSL_CERT_DIR"))) {
    ctx.add_verify_path(std::getenv("SSL_CERT_DIR"), ec);
    loaded = loaded || !ec;
  }
  if (!loaded) return fail("no hay ningún certificado de confianza");
  return {};
}

// The layer under the WebSocket. On a protocol error Beast sends a Close frame and then waits
// for the server to end the TCP connection (its teardown reads until the end, or waits for the
// TLS close_notify), so a server that never does would hold the failed read forever. Once the
// WebSocket is no longer open nothing written from above leaves, and the teardown is closing the
// socket: the failed read completes at once with its own error and sends nothing.
template <class Next>
class NoCloseStream {
public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit NoCloseStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Set once the opening handshake is done: whether the WebSocket above has left the open state.
  std::function<bool()> closing;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (closing && closing()) {
      return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
          [ex = get_executor()](auto handler, std::size_t n) {
            asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(beast::error_code{}, n); });
          },
          token, asio::buffer_size(buffers));
    }
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  void close_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(next_).socket().close(ignored);
  }

private:
  Next next_;
};

template <class Next>
void teardown(beast::role_type, NoCloseStream<Next>& stream, beast::error_code& ec) {
  stream.close_socket();
  ec = {};
}

template <class Next, class Handler>
void async_teardown(beast::role_type, NoCloseStream<Next>& stream, Handler&& handler) {
  stream.close_socket();
  asio::post(stream.get_executor(), [h = std::forward<Handler>(handler)]() mutable { std::move(h)(beast::error_code{}); });
}

}  // namespace

struct WsConnection::Impl {
  Impl(Strand s, std::shared_ptr<void> keep) : keep_alive(std::move(keep)), strand(std::move(s)) {}
  virtual ~Impl() = default;

  virtual asio::awaitable<beast::error_code> write(std::string text) = 0;
  virtual asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) = 0;
  virtual void close_socket() = 0;

  std::shared_ptr<void> keep_alive;  // what the stream borrows (the TLS context), freed after it
  Strand strand;
  std::optional<rt::Sender<WsMessage>> sender;
  bool close_seen = false;
  bool released = false;
};

namespace {

template <class Next>
struct StreamImpl final : WsConnection::Impl {
  template <class... Args>
  StreamImpl(Strand s, std::shared_ptr<void> keep, Args&&... args)
      : Impl(s, std::move(keep)), ws(std::forward<Args>(args)...) {}

  void close_socket() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void install_control_callback() {
    ws.next_layer().closing = [this] { return !ws.is_open(); };
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      switch (kind) {
        case websocket::frame_type::ping:
          if (sender) (void)sender->try_send(WsMessage{WsMessage::Kind::Ping, {}});
          break;
        case websocket::frame_type::pong:
          if (sender) (void)sender->try_send(WsMessage{WsMessage::Kind::Pong, {}});
          break;
        case websocket::frame_type::close:
          // Dropping the socket here keeps Beast from answering with a close frame of its own.
          close_seen = true;
          close_socket();
          break;
      }
    });
  }

  asio::awaitable<beast::error_code> write(std::string text) override {
    if (released) co_return asio::error::not_connected;
    beast::error_code ec;
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) override {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (released) break;
      WsMessage msg{WsMessage::Kind::Text, {}};
      if (close_seen) {
        msg.kind = WsMessage::Kind::Close;
      } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        msg.kind = WsMessage::Kind::End;
      } else if (ec == websocket::error::closed) {
        msg.kind = WsMessage::Kind::Close;
      } else if (ec) {
        msg = {WsMessage::Kind::Error, ec.message()};
      } else {
        msg = {ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary, beast::buffers_to_string(buffer.data())};
      }
      const bool last = msg.kind != WsMessage::Kind::Text && msg.kind != WsMessage::Kind::Binary;
      if (!sender || !co_await sender->send(std::move(msg)) || last) break;
    }
    sender.reset();
    close_socket();
    (void)self;
  }

  websocket::stream<Next> ws;
};

template <class Impl>
asio::awaitable<Status> ws_handshake(Impl& impl, const WsUrl& url) {
  auto& ws = impl.ws;
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::connection, "Upgrade");
  }));
  websocket::response_type response;
  beast::error_code ec;
  co_await ws.async_handshake(response, url.host_header, url.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(from_ec("falló el saludo WebSocket", ec));
  // Beast takes a sub-protocol that nobody asked for; a client must refuse it.
  if (response.find(beast::http::field::sec_websocket_protocol) != response.end()) {
    co_return fail("el servidor eligió un subprotocolo que no se pidió");
  }
  co_return Status{};
}

}  // namespace

WsConnection::WsConnection(std::shared_ptr<Impl> impl, rt::Receiver<WsMessage> messages)
    : impl_(std::move(impl)), messages_(std::move(messages)) {}
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
    messages_ = std::move(other.messages_);
  }
  return *this;
}
WsConnection::~WsConnection() { release(); }

void WsConnection::release() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  impl_.reset();
  asio::post(impl->strand, [impl] {
    impl->released = true;
    impl->close_socket();
  });
}

rt::Task<Status> WsConnection::send_text(std::string text) {
  if (!impl_) co_return fail("la conexión está cerrada");
  auto impl = impl_;
  // The write runs on the connection's strand; a cancelled sender hands its cancellation over there.
  const beast::error_code ec = co_await rt::on_strand(impl->strand, impl->write(std::move(text)));
  if (ec) co_return fail(ec.message());
  co_return Status{};
}

rt::Task<Result<WsConnection>> WsConnection::connect(std::string url_text, std::chrono::steady_clock::time_point deadline) {
  auto url = parse_ws_url(url_text);
  if (!url) co_return fail(url.error());
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);

  beast::error_code ec;
  tcp::resolver resolver(strand);
  const auto endpoints = co_await resolver.async_resolve(url->host, std::to_string(url->port),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(from_ec("no se pudo resolver " + url->host, ec));

  std::shared_ptr<Impl> impl;
  if (!url->tls) {
    auto plain = std::make_shared<StreamImpl<NoCloseStream<beast::tcp_stream>>>(strand, nullptr, strand);
    if (deadline != std::chrono::steady_clock::time_point::max()) beast::get_lowest_layer(plain->ws).expires_at(deadline);
    co_await beast::get_lowest_layer(plain->ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(from_ec("no se pudo abrir la conexión TCP", ec));
    set_no_delay(beast::get_lowest_layer(plain->ws).socket());
    if (auto st = co_await ws_handshake(*plain, *url); !st) co_return fail(st.error());
    beast::get_lowest_layer(plain->ws).expires_never();
    plain->install_control_callback();
    impl = plain;
  } else {
    rt::init_openssl();
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (auto st = load_trust(*ctx); !st) co_return fail(st.error().context("falló TLS"));
    ctx->set_verify_mode(ssl::verify_peer);
    auto tls = std::make_shared<StreamImpl<NoCloseStream<ssl::stream<beast::tcp_stream>>>>(strand, ctx, strand, *ctx);
    SSL* native = tls->ws.next_layer().next_layer().native_handle();
    beast::error_code addr_ec;
    (void)asio::ip::make_address(url->host, addr_ec);
    if (addr_ec) {
      SSL_set_tlsext_host_name(native, url->host.c_str());
      SSL_set1_host(native, url->host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), url->host.c_str());
    }
    if (deadline != std::chrono::steady_clock::time_point::max()) beast::get_lowest_layer(tls->ws).expires_at(deadline);
    co_await beast::get_lowest_layer(tls->ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(from_ec("no se pudo abrir la conexión TCP", ec));
    set_no_delay(beast::get_lowest_layer(tls->ws).socket());
    co_await tls->ws.next_layer().next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(from_ec("falló TLS", ec));
    if (auto st = co_await ws_handshake(*tls, *url); !st) co_return fail(st.error());
    beast::get_lowest_layer(tls->ws).expires_never();
    tls->install_control_callback();
    impl = tls;
  }

  auto [tx, rx] = rt::make_queue<WsMessage>(kReadAhead);
  impl->sender.emplace(std::move(tx));
  asio::co_spawn(impl->strand, impl->read_loop(impl), asio::detached);
  co_return WsConnection(std::move(impl), std::move(rx));
}

}  // namespace vostel::signaling
