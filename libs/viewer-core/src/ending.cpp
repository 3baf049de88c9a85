/*
 * Answers every question about how an attempt ended from one constant table with a row per Ending.
 * Each public function looks up the row by the ending's numeric value and returns its rule or
 * name, or fills one of its two text patterns. A compile-time check ties the order of the rows to
 * the enumeration, because the lookup does not compare endings.
 */
#include "ending.hpp"

#include <array>

#include <fmt/args.h>
#include <fmt/format.h>

namespace vostel::viewer_core::detail {

namespace {

// The views point at string literals, so ending_name can return one without a lifetime concern.
struct Row {
  Ending ending;
  std::string_view name;
  EndingRule rule;
  // Patterns over {detalle} and {codigo}; an empty error pattern: the attempt ends successfully.
  std::string_view motivo;
  std::string_view error;
};

// Short names for the rule columns below, in EndingRule's order: close_peer, remove_route, fails.
// {yes, yes, no} closes the peer, removes the route and is no error.
constexpr bool yes = true, no = false;

// Keep the third flag and the error pattern in step: a row that fails has an error text, and the
// others leave it empty. A new ending needs its row at the matching position and a larger array
// size.
constexpr std::array<Row, 15> rows{{
    {Ending::Stopped, "parado", {yes, yes, no}, "cancelado", ""},
    {Ending::InvalidTarget, "id_invalido", {no, no, no}, "el id de equipo «{detalle}» no es válido: deben ser nueve dígitos", ""},
    {Ending::RouteClosed, "ruta_cerrada", {no, yes, no}, "se cortó la conexión", ""},
    {Ending::ServerLost, "servidor_perdido", {no, no, yes}, "se perdió el servidor: {detalle}", "desconectado del signaling: {detalle}"},
    {Ending::ServerError, "error_del_servidor", {no, yes, yes}, "{detalle}", "{codigo}: {detalle}"},
    {Ending::DeviceLeft, "equipo_se_fue", {no, yes, no}, "el equipo remoto cerró la sesión", ""},
    {Ending::Refused, "rechazada", {no, yes, yes}, "{detalle}", "{detalle}"},
    {Ending::CodeUnusable, "codigo_inutil", {no, yes, yes}, "{detalle}", "{detalle}"},
    {Ending::Rejected, "verificacion_rechazada", {yes, yes, no}, "verificación rechazada", ""},
    {Ending::DeviceFatal, "error_fatal_del_equipo", {no, yes, no}, "{detalle}", ""},
    {Ending::ConnectionLost, "conexion_perdida", {no, yes, no}, "{detalle}", ""},
    {Ending::NoAnswer, "sin_respuesta", {yes, yes, no}, "el equipo no respondió a la solicitud de conexión en {detalle}", ""},
    {Ending::NoOffer, "sin_oferta", {yes, yes, no}, "el equipo aceptó la conexión pero no mandó su oferta en {detalle}", ""},
    {Ending::ChannelLost, "canal_perdido", {no, yes, no}, "el canal {detalle} perdió un mensaje del equipo", ""},
    // The peer connection and the route go with the attempt, as its resources do.
    {Ending::Failed, "fallo", {no, no, yes}, "{detalle}", "{detalle}"},
}};

// Swapping two rows fails the build. So does a size larger than the rows given, since the extra
// rows are zeroed and claim the first ending.
constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (static_cast<std::size_t>(rows[i].ending) != i) return false;
  return true;
}
static_assert(rows_in_order(), "one row per ending, in the enumeration's order");

// Indexes without a range check, so ending must be one of the enumerators.
const Row& row(Ending ending) { return rows[static_cast<std::size_t>(ending)]; }

// The detail and the code are arguments, never part of the pattern: a device's text with braces in
// it is written as it is.
std::string fill(std::string_view pattern, std::string_view detail, std::string_view code) {
  // The pattern is parsed at run time, so a misspelt placeholder in a row throws when that ending
  // is used and does not fail the build.
  return fmt::format(fmt::runtime(pattern), fmt::arg("detalle", detail), fmt::arg("codigo", code));
}

}  // namespace

EndingRule ending_rule(Ending ending) { return row(ending).rule; }

// The code is passed empty, so a motivo pattern must not rely on {codigo}.
std::string ending_motivo(Ending ending, std::string_view detail) { return fill(row(ending).motivo, detail, {}); }

// ServerError with detail "ocupado" and code "E1" gives "E1: ocupado", while its motivo is just
// "ocupado". An ending that does not fail gives an empty string.
std::string ending_error(Ending ending, std::string_view detail, std::string_view code) {
  return fill(row(ending).error, detail, code);
}

std::string_view ending_name(Ending ending) { return row(ending).name; }

}  // namespace vostel::viewer_core::detail
