#pragma once
// What a session tells the front end: one tagged event per thing that happened.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vostel::viewer_core {

using JsonValue = nlohmann::json;

// A JSON value of the device's, kept as the text it arrived in, so that the front end gets it as
// received: key order, white space and number forms as the device wrote them.
struct RawJson {
  std::string text = "null";
  RawJson() = default;
  explicit RawJson(std::string json_text) : text(std::move(json_text)) {}
  // A value made here: its compact text.
  RawJson(const JsonValue& value);
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

namespace ev {
struct Portapapeles { std::string texto; };
struct Aviso { std::string codigo; std::string mensaje; };
struct Metricas { RawJson informe; };
struct Tunel {
  std::string tunnel_id;
  std::uint16_t local_port = 0;
  std::string destino;
  bool ok = false;
  std::optional<std::string> motivo;
};
struct Listado { std::string ruta; RawJson entradas; };
struct Transferencia {
  std::string transfer_id;
  std::string nombre;
  std::string sentido;  // "sube" | "baja"
  std::uint64_t enviados = 0;
  std::uint64_t total = 0;
  std::string estado;  // "en_curso" | "listo" | "error"
  std::optional<std::string> motivo;
};
struct Candidato {
  std::string tipo;
  std::string direccion;
  std::string protocolo;
  bool activo = false;
};
struct Ruta {
  std::string via;
  std::string local;
  std::string remoto;
  float rtt_ms = 0;
  float jitter_ms = 0;
  float perdida = 0;
  std::vector<Candidato> candidatos;
};
struct Paso { std::string id; std::string estado; std::optional<std::string> detalle; };
struct Verificar { std::string fingerprint; std::string sas; std::string decision; };
struct Lista {
  RawJson monitors;
  std::string active_monitor;
  RawJson quality;
  std::string host_name;
  std::string platform;
};
struct Video { std::uint64_t paquetes = 0; std::uint64_t bytes = 0; };
struct TerminalAbierta { std::string term_id; bool ok = false; std::optional<std::string> motivo; };
struct TerminalDatos { std::string term_id; std::string texto; };
struct TerminalCerrada { std::string term_id; };
struct TokenNuevo { std::string token; std::int64_t expira_ms = 0; };
struct VideoNoVuelve { std::uint32_t intento = 0; };
struct Reconectando { std::uint32_t intento = 0; std::uint32_t max_intentos = 0; std::uint32_t proximo_en_s = 0; };
struct Formato { std::string monitor; std::uint32_t width = 0; std::uint32_t height = 0; };
struct CredencialRechazada { std::uint64_t intentos_restantes = 0; std::optional<std::int64_t> bloqueado_hasta; };
struct Fin { bool ok = false; std::optional<std::string> motivo; };
}  // namespace ev

// Declaration order is the events' ordinal order.
using ProgressEvent =
    std::variant<ev::Portapapeles, ev::Aviso, ev::Metricas, ev::Tunel, ev::Listado, ev::Transferencia, ev::Ruta,
                 ev::Paso, ev::Verificar, ev::Lista, ev::Video, ev::TerminalAbierta, ev::TerminalDatos,
                 ev::TerminalCerrada, ev::TokenNuevo, ev::VideoNoVuelve, ev::Reconectando, ev::Formato,
                 ev::CredencialRechazada, ev::Fin>;

// Builds an event outside the caller's expression: coroutines build events through this, never
// as a braced temporary inside a co_await (see rt::Task).
template <class E, class... A>
ProgressEvent make_event(A&&... args) {
  // Clang before 16 has no parenthesized aggregate initialization; braces there convert the
  // arguments the same way once narrowing (which parentheses allow) is let through.
  if constexpr (std::is_constructible_v<E, A&&...>) {
    return ProgressEvent(E(std::forward<A>(args)...));
  } else {
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wc++11-narrowing"
#endif
    return ProgressEvent(E{std::forward<A>(args)...});
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  }
}

// The "tipo" text of an event.
const char* event_tag(const ProgressEvent& event);

// The event's JSON object: "tipo" first, then its fields in order, absent optionals left out.
std::string progress_event_json(const ProgressEvent& event);

// Shortest text that reads back to the same 32-bit float, ".0" on integral values, null when not finite.
std::string format_f32(float value);

}  // namespace vostel::viewer_core
