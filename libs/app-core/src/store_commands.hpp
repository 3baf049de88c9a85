#pragma once
// The commands answered from the local store and the own identity, and the store reads of
// `conectar` and `despertar`.

#include <cstdint>
#include <optional>
#include <string>

#include "vostel/app_core/app_state.hpp"
#include "vostel/app_core/args.hpp"
#include "vostel/app_core/commands.hpp"
#include "vostel/app_core/store.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::app_core {

Answer cmd_ajuste(AppState& state, const std::string& clave);
Answer cmd_set_ajuste(AppState& state, const std::string& clave, const std::string& valor);
Answer cmd_devices(AppState& state);
// The rows of the store that the lists leave out: [{"tabla", "fila", "motivo"}, ...].
Answer cmd_filas_saltadas(AppState& state);
Answer cmd_guardar_device(AppState& state, const Device& device);
Answer cmd_identidad(AppState& state);
Answer cmd_decidir_confianza(AppState& state, const std::string& device_id, const std::string& fingerprint);
Answer cmd_history(AppState& state, std::uint32_t limite);
Answer cmd_olvidar_device(std::shared_ptr<AppState> state, const std::string& id);
Answer cmd_confiar(AppState& state, const std::string& device_id, const std::string& fingerprint);

// The signaling address: the stored "signal_url", or the default when absent, empty or unreadable.
inline constexpr std::string_view default_signal_url = "ws://127.0.0.1:8080/ws";
std::string signal_url(AppState& state);
// The fingerprint stored for the device; none when unknown, without one, or unreadable.
std::optional<std::string> stored_fingerprint(AppState& state, const std::string& device_id);
// A trust token the device issued earlier; none when absent or unreadable. The credential store
// may wait on the desktop, so the read runs on the blocking pool.
rt::Task<std::optional<std::string>> trust_token(std::shared_ptr<AppState> state, std::string device_id);
// Stores a fingerprint the user verified.
Status trust_fingerprint(AppState& state, const std::string& device_id, const std::string& fingerprint);

}  // namespace vostel::app_core
