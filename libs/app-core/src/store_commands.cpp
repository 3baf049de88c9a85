/*
 * Answers the page's commands on devices, history, settings, trust and identity by running store
 * functions and turning their outcome into an Answer. Most go through with_db, which checks that a
 * store exists, takes its lock and passes the connection to a lambda; steps put in one lambda run
 * under one lock. Trust tokens go another way: the settings commands refuse their keys, and
 * credential store work runs on its own executor from spawned tasks. Commands report store
 * failures as text, while signal_url, the AppState lookup of a fingerprint and trust_token fall
 * back to a default or to nothing.
 */
#include "store_commands.hpp"

#include "vostel/app_core/store.hpp"
#include "vostel/app_core/trust_tokens.hpp"
#include "vostel/crypto/identity.hpp"
#include "vostel/runtime/blocking.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/viewer_core/central.hpp"

namespace vostel::app_core {

namespace vc = viewer_core;

namespace {

constexpr std::string_view no_store = "el almacén local no está disponible";
constexpr std::string_view token_prefix = "trust_token:";

// One store operation under the commands' connection lock.
template <class F>
auto with_db(AppState& state, F&& f) -> decltype(f(std::declval<Database&>())) {
  // The failure converts to whatever Result or Status f returns. The Database reference is for use
  // inside f only, since the lock ends with this call.
  if (!state.db) return fail(std::string(no_store));
  std::lock_guard lock(state.db->mutex);
  return f(state.db->connection);
}

Answer answer_status(const Status& st) { return st ? Answer::null() : Answer::error(st.error().to_string()); }

// A list answers without its damaged rows; each is logged, and the page asks filas_saltadas.
void log_skipped(const std::vector<SkippedRow>& skipped) {
  for (const auto& row : skipped)
    log::warn("vostel_viewer::commands", "una fila dañada del almacén local no se muestra",
              {{"tabla", row.table}, {"fila", row.row}, {"motivo", row.reason}});
}

// Trust tokens are bearer credentials: the page neither reads nor writes them as settings.
bool reserved_key(std::string_view key) { return key.starts_with(token_prefix); }
constexpr std::string_view reserved_text = "los tokens de confianza no son ajustes";

// Both parameters are taken by value, so the coroutine frame keeps them alive after the command
// has returned. The lambda can refer to them because it lives in the same frame until the wait
// ends. Its result is dropped: the page already has its answer by then.
rt::Task<void> forget_token_everywhere(std::shared_ptr<AppState> state, std::string device_id) {
  auto forget = [&] { (void)state->tokens->forget(*state->db, device_id); };
  co_await rt::run_blocking_on(credential_executor(), forget);
}

}  // namespace

// An absent key and a damaged value both answer null; a stored empty string answers as an empty
// string.
Answer cmd_ajuste(AppState& state, const std::string& clave) {
  if (reserved_key(clave)) return Answer::error(std::string(reserved_text));
  auto value = with_db(state, [&](Database& db) { return read_setting(db, clave); });
  if (!value) return Answer::error(value.error().to_string());
  return *value ? Answer::value(json::Json(**value)) : Answer::null();
}

Answer cmd_set_ajuste(AppState& state, const std::string& clave, const std::string& valor) {
  if (reserved_key(clave)) return Answer::error(std::string(reserved_text));
  return answer_status(with_db(state, [&](Database& db) { return write_setting(db, clave, valor); }));
}

Answer cmd_devices(AppState& state) {
  std::vector<SkippedRow> skipped;
  auto devices = with_db(state, [&](Database& db) { return list_devices(db, &skipped); });
  if (!devices) return Answer::error(devices.error().to_string());
  // Logged once with_db has returned, so the store's lock is not held meanwhile.
  log_skipped(skipped);
  // The list is already JSON text, so it goes into the Answer as it stands.
  return {true, devices_json_text(*devices)};
}

Answer cmd_filas_saltadas(AppState& state) {
  auto skipped = with_db(state, [&](Database& db) { return skipped_rows(db); });
  if (!skipped) return Answer::error(skipped.error().to_string());
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& row : *skipped) {
    json::OrderedJson one = json::OrderedJson::object();
    one["tabla"] = row.table;
    one["fila"] = row.row;
    one["motivo"] = row.reason;
    out.push_back(std::move(one));
  }
  return Answer::value(out);
}

Answer cmd_guardar_device(AppState& state, const Device& device) {
  return answer_status(with_db(state, [&](Database& db) { return save_device(db, device); }));
}

// Takes the shared pointer and not a reference, because the spawned task has to keep the state
// alive after this returns.
Answer cmd_olvidar_device(std::shared_ptr<AppState> state, const std::string& id) {
  // Both deletes share one lock, so no other command runs between them. Repeating the command is
  // harmless, since deleting what is not there succeeds.
  auto forgotten = with_db(*state, [&](Database& db) -> Status {
    if (auto st = forget_device(db, id); !st) return st;
    return delete_setting(db, trust_token_setting_key(id));
  });
  if (!forgotten) return Answer::error(forgotten.error().to_string());
  // The credential store may wait on the desktop: its copy goes from a task, never from here.
  // Without one, only the memory copy is left to forget, at once.
  if (state->credentials) {
    rt::spawn(state->executor, forget_token_everywhere(state, id));
  } else if (auto forgotten_copy = state->tokens->forget(*state->db, id); !forgotten_copy) {
    return Answer::error(forgotten_copy.error().to_string());
  }
  return Answer::null();
}

Answer cmd_confiar(AppState& state, const std::string& device_id, const std::string& fingerprint) {
  return answer_status(with_db(state, [&](Database& db) { return app_core::trust_fingerprint(db, device_id, fingerprint); }));
}

// A store failure answers as an error and never as "unknown", so the page can tell it from a
// device seen for the first time.
Answer cmd_decidir_confianza(AppState& state, const std::string& device_id, const std::string& fingerprint) {
  auto decision = with_db(state, [&](Database& db) { return app_core::stored_fingerprint(db, device_id, fingerprint); });
  if (!decision) return Answer::error(decision.error().to_string());
  return Answer::value(json::Json(trust_decision_text(*decision)));
}

Answer cmd_history(AppState& state, std::uint32_t limite) {
  std::vector<SkippedRow> skipped;
  auto entries = with_db(state, [&](Database& db) { return list_history(db, limite, &skipped); });
  if (!entries) return Answer::error(entries.error().to_string());
  log_skipped(skipped);
  return {true, history_json_text(*entries)};
}

// Needs no store: the fingerprint comes from the identity in memory.
Answer cmd_identidad(AppState& state) {
  std::string fingerprint;
  crypto::fingerprint_display(crypto::fingerprint(state.identity().public_key()), fingerprint);
  json::OrderedJson out;
  out["fingerprint"] = fingerprint;
  std::shared_ptr<vc::Central> central;
  {
    // The lock covers only the copy of the pointer. The copy keeps the object alive while its id
    // is asked for outside the lock.
    std::lock_guard lock(state.core.central.mutex);
    central = state.core.central.value;
  }
  // The id of the live registration; the server assigns one each time.
  const std::optional<std::string> id = central ? vc::central_registered_id(*central) : std::nullopt;
  // Null both without a central and while it has no registered id.
  out["device_id"] = id ? json::OrderedJson(*id) : json::OrderedJson(nullptr);
  return Answer::value(out);
}

std::string signal_url(AppState& state) {
  auto value = with_db(state, [&](Database& db) { return read_setting(db, "signal_url"); });
  // Absent, unreadable or empty: the default, so a cleared field in the settings still connects.
  if (!value || !*value || (*value)->empty()) return std::string(default_signal_url);
  return **value;
}

// Nothing comes back for a store failure, an unknown or damaged row, or a device without a
// fingerprint. A caller that must tell a failure apart needs the overload that takes a Database.
std::optional<std::string> stored_fingerprint(AppState& state, const std::string& device_id) {
  auto devices = with_db(state, [&](Database& db) { return list_devices(db); });
  if (!devices) return std::nullopt;
  for (auto& d : *devices)
    if (d.id == device_id) return d.fingerprint;
  return std::nullopt;
}

rt::Task<std::optional<std::string>> trust_token(std::shared_ptr<AppState> state, std::string device_id) {
  if (!state->db) co_return std::nullopt;
  // An answer already in memory ends the lookup without touching the database or its lock.
  if (auto known = state->tokens->known(device_id)) co_return std::move(*known);
  // Not read yet: the settings answer at once; the credential store's copy is read beside the
  // connection, for the next one, so this never waits on it.
  std::optional<std::string> setting;
  {
    // The block ends the lock before the background read is started.
    std::lock_guard lock(state->db->mutex);
    if (auto value = read_setting(state->db->connection, trust_token_setting_key(device_id)); value && *value)
      setting = std::move(**value);
  }
  if (!setting) {
    // The lambda captures nothing and receives its data as parameters, which are copied into the
    // coroutine frame. Captures would be destroyed with the lambda at the end of this block, while
    // the task may still be running.
    auto later = [](std::shared_ptr<AppState> s, std::string id) -> rt::Task<void> {
      auto read = [&] { (void)s->tokens->read(*s->db, id); };
      co_await rt::run_blocking_on(credential_executor(), read);
    };
    rt::spawn(state->executor, later(state, device_id));
  }
  // Empty when the settings hold no token: this connection then goes on without one.
  co_return setting;
}

// Does the same write as cmd_confiar but returns the Status, for callers in C++ that need no
// Answer.
Status trust_fingerprint(AppState& state, const std::string& device_id, const std::string& fingerprint) {
  return with_db(state, [&](Database& db) { return app_core::trust_fingerprint(db, device_id, fingerprint); });
}

}  // namespace vostel::app_core
