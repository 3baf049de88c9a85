// The application with a few commands of its own for the shell's tests and the picture
// benchmark; every other name goes to the real dispatcher.

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <QCoreApplication>

#include "frames_listener.hpp"
#include "run.hpp"

static void init_web_resources() { Q_INIT_RESOURCE(web); }

namespace {

namespace asio = boost::asio;
using vostel::app_core::Dispatched;
using json = nlohmann::json;

std::uint64_t channel_id(const json& value) {
  const std::string text = value.get<std::string>();
  return std::stoull(text.substr(std::string("__CHANNEL__:").size()));
}

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One ScreenFrame whose first eight picture bytes hold the time it was made (microseconds, LE).
std::vector<std::uint8_t> make_frame(const std::string& monitor, std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  std::vector<std::uint8_t> out(1 + monitor.size() + 8 + std::size_t(w) * h * 4);
  std::size_t at = 0;
  out[at++] = static_cast<std::uint8_t>(monitor.size());
  std::memcpy(out.data() + at, monitor.data(), monitor.size());
  at += monitor.size();
  for (std::uint32_t v : {w, h})
    for (int i = 0; i < 4; ++i) out[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  std::memset(out.data() + at + 8, static_cast<int>(n & 0xff), out.size() - at - 8);
  const std::uint64_t t = now_us();
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(t >> (8 * i));
  return out;
}

std::mutex held_mutex;
std::map<std::string, std::unique_ptr<vostel::viewer::FrameStream>> held_streams;
// The picture channels the benchmark fed from the side of a session: the page ends a channel when
// its last sender goes, so the next case's pictures on that channel would have no reader.
std::vector<std::shared_ptr<vostel::app_core::Channel>> held_channels;

// Whatever is held goes while the shell and its runtime still exist, not among the program's statics.
void release_held_at_quit() {
  static std::once_flag once;
  std::call_once(once, [] {
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
      std::lock_guard lock(held_mutex);
      held_streams.clear();
      held_channels.clear();
    });
  });
}

vostel::rt::Task<void> produce(std::shared_ptr<vostel::app_core::Channel> channel, std::string monitor, std::uint32_t w,
                               std::uint32_t h, std::uint32_t count, double fps, bool box, vostel::app_core::Reply reply) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps));
  auto next = std::chrono::steady_clock::now();
  std::uint32_t sent = 0;
  // As a session does: the decoder's picture written in place, then encoded once from the pool.
  vostel::viewer_core::ScreenFramePool pool;
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  // With `box`, a still background with a 64x64 box that moves 8 pixels a picture: a picture that
  // changes in a small part (besides its first eight bytes).
  constexpr std::uint32_t kBox = 64;
  if (box) std::memset(rgba.data(), 0x40, rgba.size());
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!box) {
      std::memset(rgba.data(), static_cast<int>(i & 0xff), rgba.size());
    } else if (w > kBox && h > kBox) {
      const auto place = [&](std::uint32_t n, int fill) {
        const std::uint32_t x = (n * 8) % (w - kBox), y = (n * 8 / (w - kBox) * kBox) % (h - kBox);
        for (std::uint32_t r = y; r < y + kBox; ++r) std::memset(rgba.data() + (std::size_t(r) * w + x) * 4, fill, kBox * 4);
      };
      if (i) place(i - 1, 0x40);
      place(i, 0xe0);
    }
    const std::uint64_t t = now_us();
    for (int b = 0; b < 8 && b < static_cast<int>(rgba.size()); ++b) rgba[b] = static_cast<std::uint8_t>(t >> (8 * b));
    if (channel->send_frame(pool.encode(monitor, w, h, rgba))) ++sent;
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
  reply(true, json{{"enviados", sent}}.dump());
}

Dispatched test_dispatch(const std::shared_ptr<vostel::app_core::AppState>& state, std::string_view name,
                         std::string_view args_text, vostel::app_core::CallContext context,
                         vostel::app_core::Reply reply) {
  static const std::string_view ours[] = {"prueba_eco", "prueba_canal", "prueba_cuadros", "prueba_flujo"};
  if (std::find(std::begin(ours), std::end(ours), name) == std::end(ours))
    return vostel::app_core::dispatch(state, name, args_text, std::move(context), std::move(reply));

  const json args = json::parse(args_text);
  auto* shell = static_cast<vostel::viewer::Shell*>(context.shell);
  if (name == "prueba_eco") {
    reply(true, args.dump());
  } else if (name == "prueba_canal") {
    auto channel = context.channel(channel_id(args.at("canal")), false);
    const int count = args.at("cuantos").get<int>();
    asio::co_spawn(state->executor, [channel, count, reply]() -> vostel::rt::Task<void> {
      for (int i = 0; i < count; ++i) channel->send_json(json{{"n", i}}.dump());
      reply(true, "null");
      co_return;
    }, asio::detached);
  } else if (name == "prueba_cuadros") {
    auto channel = context.channel(channel_id(args.at("cuadros")), true);
    if (args.value("retener", false)) {
      std::lock_guard lock(held_mutex);
      release_held_at_quit();
      held_channels.push_back(channel);
    }
    asio::co_spawn(state->executor,
                   produce(channel, args.value("monitor", std::string("M1")), args.at("ancho").get<std::uint32_t>(),
                           args.at("alto").get<std::uint32_t>(), args.at("cuantos").get<std::uint32_t>(),
                           args.value("fps", 60.0), args.value("contenido", std::string()) == "caja", reply),
                   asio::detached);
  } else if (name == "prueba_flujo") {
    // A stream nobody feeds, for the listener's refusal tests: its address with the real token.
    auto stream = shell->frames()->open_stream(context.window_label, args.at("id").get<std::uint64_t>());
    const std::string url = stream->url();
    for (int i = 0; i < args.value("llenar", 0); ++i) stream->push(make_frame("M", 4, 4, i));
    std::lock_guard lock(held_mutex);
    release_held_at_quit();
    held_streams[url] = std::move(stream);
    reply(true, json(url).dump());
  }
  return Dispatched::Handled;
}

}  // namespace

int main(int argc, char** argv) {
  init_web_resources();
  return vostel::viewer::run(argc, argv, test_dispatch);
}
