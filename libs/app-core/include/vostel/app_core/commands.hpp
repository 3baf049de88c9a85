#pragma once
// The bodies of the page's commands, callable without the dispatcher (vostel-session, tests).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vostel/app_core/app_state.hpp"
#include "vostel/app_core/args.hpp"
#include "vostel/app_core/channel.hpp"
#include "vostel/app_core/shell_host.hpp"
#include "vostel/crypto/secret_string.hpp"
#include "vostel/runtime/json.hpp"
#include "vostel/runtime/task.hpp"
#include "vostel/viewer_core/session_command.hpp"
#include "vostel/viewer_core/session_handle.hpp"
#include "vostel/viewer_core/session_task.hpp"

namespace vostel::app_core {

// One answer to the page: ok with the JSON text of the value, or the error text.
struct Answer {
  bool ok = true;
  std::string payload = "null";

  static Answer null() { return {}; }
  static Answer value(const json::Json& v) { return {true, json::write(v)}; }
  static Answer value(const json::OrderedJson& v) { return {true, json::write(v)}; }
  static Answer error(std::string text) { return {false, std::move(text)}; }
};

// The session entered under exactly this device id, or null.
std::shared_ptr<viewer_core::SessionHandle> find_session(AppState& state, std::string_view device_id);

// The arguments after `equipo` of a command that only forwards a SessionCommand to a running
// session, read in order, as the command for the session's queue; any other name is refused.
Result<viewer_core::SessionCommand> read_session_command(CallArgs& args);

// Remote-screen windows and their frame subscriptions.
std::string sanitize_label_part(std::string_view text);
std::string screen_window_label(std::string_view device_id, std::string_view monitor_id);
// Sends each picture as one binary message; the outcome is dropped.
viewer_core::FrameSink frame_sink(std::shared_ptr<Channel> channel);
rt::Task<void> unsubscribe_frames(std::shared_ptr<viewer_core::SessionHandle> handle, std::string key);

struct ConnectArgs {
  std::shared_ptr<Channel> progreso;
  std::string device_id;
  crypto::SecretString password;
  std::optional<std::string> modo;
  std::optional<crypto::SecretString> codigo_unico;
  std::optional<bool> solo_terminal;
  std::shared_ptr<Channel> cuadros;
};

// How `conectar` runs a session; tests replace the attempt and the reconnection delays.
struct ConnectOptions {
  viewer_core::SessionTaskOptions task;
};

rt::Task<Answer> conectar(std::shared_ptr<AppState> state, ConnectArgs args, ConnectOptions options = {});
rt::Task<Answer> verificar(std::shared_ptr<AppState> state, bool aceptar, bool recordar, std::string device_id,
                           std::string fingerprint);
rt::Task<Answer> desconectar(std::shared_ptr<AppState> state, std::string equipo);
// What quitting does before the process ends: every session is stopped, and each is waited for
// (its device told that the viewer leaves) up to `limit`.
rt::Task<void> end_all_sessions(std::shared_ptr<AppState> state, std::chrono::milliseconds limit);
rt::Task<Answer> suscribir_pantalla(std::shared_ptr<AppState> state, std::string equipo, std::string monitor,
                                    std::shared_ptr<Channel> cuadros);

Answer monitores_locales(ShellHost* shell);
rt::Task<Answer> desplegar(ShellHost* shell, std::string equipo, std::string monitor_remoto, std::uint64_t monitor_local);
rt::Task<Answer> replegar(ShellHost* shell, std::shared_ptr<AppState> state, std::string equipo);

struct WakeArgs {
  std::string intermediario;
  std::string objetivo;
  std::string mac;
  std::optional<std::string> broadcast;
};
// The whole wait for the intermediary's answer; tests shorten it instead of sleeping.
inline constexpr std::chrono::milliseconds wake_wait{15000};
rt::Task<Answer> despertar(std::shared_ptr<AppState> state, WakeArgs args,
                           std::chrono::steady_clock::duration wait = wake_wait);

}  // namespace vostel::app_core
