#include "frames_listener.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio.hpp>

#include "picture_diff.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/text.hpp"

namespace vostel::viewer {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Monitors with a picture waiting on one stream; a device that shows more loses the longest-waiting.
constexpr std::size_t kWaitingMonitors = 16;
constexpr std::size_t kMaxHead = 8192;
constexpr int kSendBuffer = 256 * 1024;
constexpr auto kHeadTimeout = std::chrono::seconds(10);
// How long the last pictures of a channel that ended before its page connected stay collectable.
constexpr auto kUncollectedTimeout = std::chrono::seconds(10);
// The web engine opens at most six connections to one host and port, and each stream holds one for
// as long as it lasts: a seventh stream to one port would wait for another to end. Streams are
// spread over this many ports, each new one on the port that carries the fewest.
constexpr std::size_t kPorts = 8;
constexpr std::string_view kLogTarget = "vostel_viewer::frames";

std::string origin_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string random_token() {
  std::array<unsigned char, 24> raw{};
  randombytes_buf(raw.data(), raw.size());
  std::string hex(raw.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct Request {
  std::string label;
  std::uint64_t channel = 0;
  std::string token;
  std::optional<std::string> origin;
  int origins = 0;
};

// Reads "GET /frames/<label>/<id>?t=<token> HTTP/1.x" and the Origin header; nothing else is served.
std::optional<Request> parse_request(std::string_view head) {
  auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view line = head.substr(0, line_end);
  if (!line.starts_with("GET ")) return std::nullopt;
  line.remove_prefix(4);
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || !line.substr(sp + 1).starts_with("HTTP/1.")) return std::nullopt;
  std::string_view target = line.substr(0, sp);
  constexpr std::string_view prefix = "/frames/";
  if (!target.starts_with(prefix)) return std::nullopt;
  target.remove_prefix(prefix.size());
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view path = target.substr(0, q), query = target.substr(q + 1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  Request r;
  auto label = percent_decode(path.substr(0, slash));
  if (!label) return std::nullopt;
  r.label = std::move(*label);
  std::string_view id = path.substr(slash + 1);
  if (id.empty() || id.size() > 19) return std::nullopt;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    r.channel = r.channel * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!query.starts_with("t=") || query.find('&') != std::string_view::npos) return std::nullopt;
  r.token = std::string(query.substr(2));

  std::string_view rest = head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals(trim(header.substr(0, colon)), "origin")) {
      r.origin = std::string(trim(header.substr(colon + 1)));
      ++r.origins;
    }
  }
  return r;
}

constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

}  // namespace

struct FrameStream::State : std::enable_shared_from_this<FrameStream::State> {
  std::mutex mutex;
  // The newest picture of each monitor that has one waiting, in turn order: a monitor whose picture
  // was just written goes behind the others.
  std::vector<viewer_core::SharedScreenFrame> waiting;
  std::uint64_t written = 0;   // pictures whose writing began
  std::uint64_t reported = 0;  // pictures the page's reader said it had read
  bool closed = false;    // the sender has gone
  bool attached = false;  // a page connection took it
  bool dead = false;      // that connection has ended
  bool waiting_writer = false;  // the writer sleeps on `timer`
  bool whole_wanted = false;    // the page's reader lost a monitor's picture
  bool page_gone = false;       // the page's end of the connection closed
  asio::steady_timer* timer = nullptr;
  std::optional<asio::any_io_executor> strand;
  std::weak_ptr<FramesListener::Impl> owner;
  std::pair<std::string, std::uint64_t> key;
  std::size_t port_index = 0;  // the listener's port it is served on

  // Call with the mutex held.
  void wake() {
    if (!waiting_writer) return;
    waiting_writer = false;
    asio::post(*strand, [self = shared_from_this()]() {
      std::lock_guard lock(self->mutex);
      if (self->timer) self->timer->cancel();
    });
  }
};

struct FramesListener::Impl : std::enable_shared_from_this<FramesListener::Impl> {
  Impl(rt::Executor ex, std::string o) : executor(std::move(ex)), origin(std::move(o)) {}

  rt::Executor executor;
  std::vector<tcp::acceptor> acceptors;
  std::vector<std::uint16_t> ports;
  std::string origin;
  std::string token = random_token();
  std::mutex mutex;
  std::map<std::pair<std::string, std::uint64_t>, std::weak_ptr<FrameStream::State>> streams;

  std::shared_ptr<FrameStream::State> take(const Request& r) {
    if (r.token.size() != token.size() || sodium_memcmp(r.token.data(), token.data(), token.size()) != 0)
      return nullptr;
    if (r.origins != 1 || r.origin != origin) return nullptr;
    std::lock_guard lock(mutex);
    auto it = streams.find({r.label, r.channel});
    if (it == streams.end()) return nullptr;
    auto state = it->second.lock();
    if (!state) return nullptr;
    std::lock_guard slock(state->mutex);
    if (state->attached) return nullptr;
    state->attached = true;
    return state;
  }

  // The stream of a page's channel while something still holds it.
  std::shared_ptr<FrameStream::State> live_stream(const std::string& label, std::uint64_t channel) {
    std::lock_guard lock(mutex);
    auto it = streams.find({label, channel});
    return it == streams.end() ? nullptr : it->second.lock();
  }

  // The port that carries the fewest live streams. Call with `mutex` held.
  std::size_t quietest_port() const {
    std::vector<std::size_t> open(ports.size(), 0);
    for (const auto& [key, weak] : streams)
      if (auto state = weak.lock()) ++open[state->port_index];
    return static_cast<std::size_t>(std::min_element(open.begin(), open.end()) - open.begin());
  }

  asio::awaitable<void> accept_loop(std::size_t index) {
    auto self = shared_from_this();
    auto& acceptor = acceptors[index];
    for (;;) {
      auto strand = asio::make_strand(executor);
      auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto self = shared_from_this();
    try {
      co_await serve_inner(socket);
    } catch (const std::exception&) {
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::awaitable<void> serve_inner(tcp::socket& socket) {
    auto ex = co_await asio::this_coro::executor;
    std::string head;
    asio::steady_timer deadline(ex, kHeadTimeout);
    deadline.async_wait([&socket](boost::system::error_code ec) {
      if (!ec) socket.cancel();
    });
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head, kMaxHead), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    deadline.cancel();
    std::shared_ptr<FrameStream::State> state;
    if (!ec) {
      if (auto request = parse_request(std::string_view(head).substr(0, n))) state = take(*request);
    }
    if (!state) {
      if (!ec) log::debug(kLogTarget, "pedido de cuadros rechazado");
      co_await asio::async_write(socket, asio::buffer(kForbidden), asio::as_tuple(asio::use_awaitable));
      co_return;
    }

    // Pictures wait in their monitor's place, where a newer one replaces them, not in the kernel's.
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
    socket.set_option(tcp::no_delay(true), ignored);

    asio::steady_timer wake(ex);
    {
      std::lock_guard lock(state->mutex);
      state->strand = ex;
      state->timer = &wake;
    }
    struct Detach {
      FrameStream::State& s;
      ~Detach() {
        std::lock_guard lock(s.mutex);
        s.timer = nullptr;
        s.waiting_writer = false;
        s.dead = true;
        s.waiting.clear();
      }
    } detach{*state};

    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nAccess-Control-Allow-Origin: " +
                                 origin + "\r\nConnection: close\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    // Pictures that do not change write nothing, so a write would never find the page gone. The
    // page sends nothing after its request: the end of any read is the end of the connection.
    auto probe = std::make_shared<std::array<char, 64>>();
    socket.async_read_some(asio::buffer(*probe), [state, probe](boost::system::error_code, std::size_t) {
      std::lock_guard lock(state->mutex);
      state->page_gone = true;
      state->wake();
    });

    // Only what changed since the last picture carried on this stream; a new stream (a reloaded
    // page) starts from nothing, so each monitor's first picture is whole.
    PictureDiff diff;
    for (;;) {
      viewer_core::SharedScreenFrame frame;
      bool again = false;
      {
        std::lock_guard lock(state->mutex);
        // Once the sender has gone, what waits is flushed without waiting for the page.
        const bool room = state->written - state->reported < FramesListener::kInFlight || state->closed;
        if (state->page_gone) {
          co_return;
        } else if (state->whole_wanted) {
          state->whole_wanted = false;
          again = true;
        } else if (!state->waiting.empty() && room) {
          frame = std::move(state->waiting.front());
          state->waiting.erase(state->waiting.begin());
        } else if (state->closed && state->waiting.empty()) {
          co_return;
        } else {
          state->waiting_writer = true;
          wake.expires_at(asio::steady_timer::time_point::max());
        }
      }
      std::vector<PictureDiff::Message> messages;
      if (again) {
        messages = diff.again();
      } else if (frame) {
        if (auto m = diff.next(std::move(frame)); !m.empty()) messages.push_back(m);
      } else {
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (messages.empty()) continue;
      {
        std::lock_guard lock(state->mutex);
        state->written += messages.size();
      }
      for (const auto& message : messages) {
        std::array<std::uint8_t, 4> length{};
        auto size = static_cast<std::uint32_t>(message.head.size() + message.body.size());
        for (int i = 0; i < 4; ++i) length[i] = static_cast<std::uint8_t>(size >> (8 * i));
        std::array<asio::const_buffer, 3> buffers{asio::buffer(length), asio::buffer(message.head.data(), message.head.size()),
                                                  asio::buffer(message.body.data(), message.body.size())};
        auto [mec, mn] = co_await asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable));
        if (mec) co_return;
      }
    }
  }
};

FrameStream::~FrameStream() {
  bool uncollected = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake();
    uncollected = !state_->attached && !state_->waiting.empty();
  }
  auto owner = state_->owner.lock();
  if (!owner) return;
  auto forget = [owner, state = state_] {
    std::lock_guard lock(owner->mutex);
    auto it = owner->streams.find(state->key);
    if (it != owner->streams.end() && it->second.lock() == state) owner->streams.erase(it);
  };
  if (!uncollected) {
    forget();
    return;
  }
  // The page has not connected yet: what was sent stays for it to collect, for a while.
  auto timer = std::make_shared<asio::steady_timer>(owner->executor, kUncollectedTimeout);
  timer->async_wait([timer, forget](boost::system::error_code) { forget(); });
}

bool FrameStream::push(viewer_core::SharedScreenFrame frame) {
  std::lock_guard lock(state_->mutex);
  if (state_->dead) return false;
  auto& waiting = state_->waiting;
  auto same = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) { return w->monitor() == frame->monitor(); });
  if (same != waiting.end()) {
    *same = std::move(frame);  // keeps its monitor's turn
  } else {
    if (waiting.size() >= kWaitingMonitors) waiting.erase(waiting.begin());
    waiting.push_back(std::move(frame));
  }
  state_->wake();
  return true;
}

Result<std::unique_ptr<FramesListener>> FramesListener::start(rt::Executor executor, std::string origin) {
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(origin));
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl->acceptors.reserve(kPorts);
  for (std::size_t i = 0; i < kPorts; ++i) {
    boost::system::error_code ec;
    auto& acceptor = impl->acceptors.emplace_back(impl->executor);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error("abriendo el canal de cuadros", Error(ec.message())));
    impl->ports.push_back(acceptor.local_endpoint().port());
  }
  for (std::size_t i = 0; i < kPorts; ++i) asio::co_spawn(impl->executor, impl->accept_loop(i), asio::detached);
  return std::unique_ptr<FramesListener>(new FramesListener(std::move(impl)));
}

FramesListener::~FramesListener() {
  asio::post(impl_->executor, [impl = impl_] {
    boost::system::error_code ignored;
    for (auto& acceptor : impl->acceptors) acceptor.close(ignored);
  });
}

std::uint16_t FramesListener::port() const { return impl_->ports.front(); }

std::vector<std::string> FramesListener::origins() const {
  std::vector<std::string> out;
  for (std::uint16_t port : impl_->ports) out.push_back(origin_of(port));
  return out;
}

void FramesListener::want_whole(const std::string& label, std::uint64_t channel_id) {
  auto state = impl_->live_stream(label, channel_id);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->whole_wanted = true;
  state->wake();
}

void FramesListener::acknowledge(const std::string& label, std::uint64_t channel_id, std::uint64_t received) {
  auto state = impl_->live_stream(label, channel_id);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  // Reports may come out of order or count more than was written (a confused page): neither lets
  // more through than what was really read.
  const std::uint64_t read = std::min(received, state->written);
  if (read <= state->reported) return;
  state->reported = read;
  state->wake();
}

std::unique_ptr<FrameStream> FramesListener::open_stream(const std::string& label, std::uint64_t channel_id) {
  auto state = std::make_shared<FrameStream::State>();
  state->owner = impl_;
  state->key = {label, channel_id};
  {
    std::lock_guard lock(impl_->mutex);
    state->port_index = impl_->quietest_port();
    // A reloaded page counts its channels from 1 again: its new stream replaces the stale one.
    impl_->streams[state->key] = state;
  }
  std::string url = origin_of(impl_->ports[state->port_index]) + "/frames/" + text::percent_encode(label) + "/" +
                    std::to_string(channel_id) + "?t=" + impl_->token;
  return std::unique_ptr<FrameStream>(new FrameStream(std::move(state), std::move(url)));
}

}  // namespace vostel::viewer
