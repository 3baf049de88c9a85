// Local monitors, remote-screen windows and the frame subscriptions that feed them.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vostel/app_core/commands.hpp"
#include "vostel/runtime/log.hpp"

namespace vostel::app_core {

namespace vc = viewer_core;

namespace {

// Accepts alphabetic characters and three kinds of number, so "é", "5" and "½" pass while "_", "."
// and a space do not.
bool alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

}  // namespace

// Copies accepted characters with their original bytes and puts one dash for each of the others:
// "Mi PC_2" becomes "Mi-PC-2".
std::string sanitize_label_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past the sequence and makes c negative when it is malformed, so the loop
    // advances on bad bytes too and they end up as a dash.
    U8_NEXT(s, i, length, c);
    if (c >= 0 && alphanumeric(c)) out.append(text.substr(start, i - start));
    else out += '-';
  }
  return out;
}

// Device "pc.1" with monitor "DP-0" gives "pantalla-pc-1-DP-0". The text is both the window's
// label and the key of its frame subscription, and replegar relies on the two being equal.
std::string screen_window_label(std::string_view device_id, std::string_view monitor_id) {
  return "pantalla-" + sanitize_label_part(device_id) + "-" + sanitize_label_part(monitor_id);
}

// The sink shares ownership of the channel, which therefore lives as long as the subscription. A
// failed send is ignored here.
vc::FrameSink frame_sink(std::shared_ptr<Channel> channel) {
  return [channel = std::move(channel)](const vc::SharedScreenFrame& frame) { (void)channel->send_frame(frame); };
}

rt::Task<void> unsubscribe_frames(std::shared_ptr<vc::SessionHandle> handle, std::string key) {
  std::vector<vc::FrameSubscription> removed;  // their sinks are released after the lock
  {
    auto lock = co_await handle->frames_lock.lock();
    auto& subs = handle->frame_subscriptions;
    // Goes through the whole list, so several subscriptions under one key are all removed; with no
    // match nothing happens.
    for (auto it = subs.begin(); it != subs.end();) {
      if (it->key == key) {
        removed.push_back(std::move(*it));
        it = subs.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!removed.empty()) log::debug("vostel_viewer::frames", "suscripción a los cuadros quitada", {{"clave", key}});
}

rt::Task<Answer> suscribir_pantalla(std::shared_ptr<AppState> state, std::string equipo, std::string monitor,
                                    std::shared_ptr<Channel> cuadros) {
  auto handle = find_session(*state, equipo);
  if (!handle) co_return Answer::error("esa sesión ya no está abierta");
  std::string key = screen_window_label(equipo, monitor);
  log::debug("vostel_viewer::frames", "suscripción a los cuadros", {{"clave", key}, {"monitor", monitor}});
  vc::FrameSubscription sub{std::move(key), std::move(monitor), frame_sink(std::move(cuadros))};
  co_await vc::subscribe_frames(std::move(handle), std::move(sub));
  co_return Answer::null();
}

Answer monitores_locales(ShellHost* shell) {
  if (!shell) return Answer::error("no se pudieron leer las pantallas: no hay ventanas en este proceso");
  json::OrderedJson monitors = shell->local_monitors();
  // The shell reports a failure as a plain JSON string in place of the monitors.
  if (monitors.is_string()) return Answer::error("no se pudieron leer las pantallas: " + monitors.get<std::string>());
  return Answer::value(monitors);
}

rt::Task<Answer> desplegar(ShellHost* shell, std::string equipo, std::string monitor_remoto, std::uint64_t monitor_local) {
  if (!shell) co_return Answer::error("no se pudo abrir la ventana: no hay ventanas en este proceso");
  // Built first, because the next call moves both strings away.
  std::string label = screen_window_label(equipo, monitor_remoto);
  Status opened = co_await shell->open_screen_window(std::move(label), std::move(equipo), std::move(monitor_remoto), monitor_local);
  if (!opened) co_return Answer::error(opened.error().to_string());
  co_return Answer::null();
}

rt::Task<Answer> replegar(ShellHost* shell, std::shared_ptr<AppState> state, std::string equipo) {
  // Taken before the await, so the subscriptions can still be removed if the session leaves the
  // state while the windows close.
  auto handle = find_session(*state, equipo);
  if (!shell) co_return Answer::null();
  // The empty monitor id leaves a label ending in a dash, such as "pantalla-pc-1-", which is the
  // common start of that device's window labels. The labels that come back serve as subscription
  // keys.
  std::vector<std::string> closed = co_await shell->close_screen_windows(screen_window_label(equipo, ""));
  if (handle)
    for (auto& label : closed) co_await unsubscribe_frames(handle, std::move(label));
  co_return Answer::null();
}

}  // namespace vostel::app_core
