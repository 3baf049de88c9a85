/*
 * Pins the exact text that progress events are serialised to, and the float format used inside
 * them. Expected values are compared as strings rather than as parsed JSON, so a change in field
 * order, spacing or number format fails even when the data is equivalent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vostel/viewer_core/progress.hpp"

using namespace vostel::viewer_core;

TEST(ProgressEvent, JsonFormsKeepFieldOrderAndLeaveOutAbsentOptionals) {
  struct Case {
    ProgressEvent event;
    const char* json;
  };
  // An empty optional drops its key, as "motivo" does in the first Fin, while a null JSON value is
  // still written, as "quality" is in Lista. The Transferencia total is the largest 64-bit
  // unsigned value, so passing it through a signed integer or a double would change its digits.
  const Case cases[] = {
      {ev::Reconectando{2, 5, 8}, R"({"tipo":"reconectando","intento":2,"max_intentos":5,"proximo_en_s":8})"},
      {ev::Fin{false, std::nullopt}, R"({"tipo":"fin","ok":false})"},
      {ev::Fin{true, std::nullopt}, R"({"tipo":"fin","ok":true})"},
      {ev::Fin{false, "se cortó la conexión"}, R"({"tipo":"fin","ok":false,"motivo":"se cortó la conexión"})"},
      {ev::Paso{"signaling", "done", std::nullopt}, R"({"tipo":"paso","id":"signaling","estado":"done"})"},
      {ev::CredencialRechazada{2, std::nullopt}, R"({"tipo":"credencial_rechazada","intentos_restantes":2})"},
      {ev::CredencialRechazada{0, -5}, R"({"tipo":"credencial_rechazada","intentos_restantes":0,"bloqueado_hasta":-5})"},
      {ev::TokenNuevo{"tok", 1700000000000}, R"({"tipo":"token_nuevo","token":"tok","expira_ms":1700000000000})"},
      {ev::Tunel{"tn_abc123", 8080, "::1:22", false, "no"},
       R"({"tipo":"tunel","tunnel_id":"tn_abc123","local_port":8080,"destino":"::1:22","ok":false,"motivo":"no"})"},
      {ev::Transferencia{"t_1", "a.txt", "baja", 0, 18446744073709551615ull, "en_curso", std::nullopt},
       R"({"tipo":"transferencia","transfer_id":"t_1","nombre":"a.txt","sentido":"baja","enviados":0,"total":18446744073709551615,"estado":"en_curso"})"},
      {ev::Lista{nlohmann::json::parse(R"([{"id":"1","width":1920}])"), "1", nlohmann::json(), "pc", "windows"},
       R"({"tipo":"lista","monitors":[{"id":"1","width":1920}],"active_monitor":"1","quality":null,"host_name":"pc","platform":"windows"})"},
      {ev::Portapapeles{"a\"b\n"}, R"({"tipo":"portapapeles","texto":"a\"b\n"})"},
      {ev::Formato{"1", 1920, 1080}, R"({"tipo":"formato","monitor":"1","width":1920,"height":1080})"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_event_json(c.event), c.json);
}

TEST(ProgressEvent, RouteWritesFloatsShortestAndNonFiniteAsNull) {
  // NaN has no JSON form and becomes null. 0.01f must come out as 0.01; widened to double first,
  // it would print as about 0.00999999978.
  ev::Ruta r{"p2p", "127.0.0.1:5000", "127.0.0.1:6000", std::nanf(""), 1.5f, 0.01f,
             {{"host", "127.0.0.1:5000", "udp", true}}};
  EXPECT_EQ(progress_event_json(r),
            R"({"tipo":"ruta","via":"p2p","local":"127.0.0.1:5000","remoto":"127.0.0.1:6000","rtt_ms":null,"jitter_ms":1.5,"perdida":0.01,"candidatos":[{"tipo":"host","direccion":"127.0.0.1:5000","protocolo":"udp","activo":true}]})");
}

TEST(ProgressEvent, FloatFormatting) {
  // Whole values keep a ".0", as 123456.0 does, while very large and very small ones use an
  // exponent with no plus sign or zero padding: 1e20 and 1e-7.
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0.0"},       {3.0f, "3.0"},   {0.1f, "0.1"},     {-2.5f, "-2.5"},
      {1e20f, "1e20"},     {1e-7f, "1e-7"}, {123456.0f, "123456.0"}, {0.001f, "0.001"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(format_f32(v), text) << v;
}
