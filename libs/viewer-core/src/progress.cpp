/*
 * Turns a progress event into the text of one JSON object. progress_event_json gets the event's
 * name from Tag, opens an ObjectWriter with it, and lets Write add the fields of the alternative
 * held. Strings are escaped by the JSON library, while floats go through format_f32 and ready-made
 * JSON is pasted in as it is. The text is built directly rather than through a JSON tree, so keys
 * keep the order of the calls.
 */
#include "vostel/viewer_core/progress.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>

namespace vostel::viewer_core {
namespace {

// Builds one JSON object in a single buffer, keys in the order they are written.
class ObjectWriter {
public:
  // Opens the object with its "tipo" member, which is why key() can put a comma before every later
  // key without checking whether it is the first.
  explicit ObjectWriter(const char* tipo) {
    out_.reserve(96);
    out_ += "{\"tipo\":";
    string_value(tipo);
  }
  ObjectWriter& text(const char* key, const std::string& value) {
    this->key(key);
    string_value(value);
    return *this;
  }
  // An empty optional leaves the key out altogether; it is not written as null.
  ObjectWriter& text(const char* key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
    return *this;
  }
  // bool is shut out so that a flag cannot slip through as 0 or 1; it has to go through boolean().
  template <class I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
  ObjectWriter& integer(const char* key, I value) {
    this->key(key);
    // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run
    // out of room. to_chars writes no terminator, hence the append up to `end`.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, end);
    return *this;
  }
  ObjectWriter& integer(const char* key, const std::optional<std::int64_t>& value) {
    if (value) integer(key, *value);
    return *this;
  }
  ObjectWriter& boolean(const char* key, bool value) {
    this->key(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  // A value that is not finite keeps its key and is written as null, unlike an empty optional.
  ObjectWriter& f32(const char* key, float value) {
    this->key(key);
    out_ += format_f32(value);
    return *this;
  }
  // The text goes in unescaped and unchecked, so it must already be one complete JSON value; an
  // empty string would break the whole object.
  ObjectWriter& raw(const char* key, const std::string& json_text) {
    this->key(key);
    out_ += json_text;
    return *this;
  }
  // Callable only on an rvalue, because it closes the object and gives the buffer away: nothing
  // may be added afterwards.
  std::string finish() && {
    out_ += '}';
    return std::move(out_);
  }

  // Quotes and escapes the string. Bytes that are not valid UTF-8 are replaced instead of making
  // dump throw, so odd text from outside cannot lose the event.
  void string_value(const std::string& s) { out_ += JsonValue(s).dump(-1, ' ', false, JsonValue::error_handler_t::replace); }

private:
  // Keys are not escaped, so they must be plain literals without quotes or backslashes.
  void key(const char* k) {
    out_ += ",\"";
    out_ += k;
    out_ += "\":";
  }
  std::string out_;
};

// Builds the array by hand for raw(), with the members of each object in a fixed order; an empty
// list gives [].
std::string candidates_json(const std::vector<ev::Candidato>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    const auto& c = list[i];
    std::string obj = "{\"tipo\":";
    obj += JsonValue(c.tipo).dump(-1, ' ', false, JsonValue::error_handler_t::replace);
    obj += ",\"direccion\":";
    obj += JsonValue(c.direccion).dump(-1, ' ', false, JsonValue::error_handler_t::replace);
    obj += ",\"protocolo\":";
    obj += JsonValue(c.protocolo).dump(-1, ' ', false, JsonValue::error_handler_t::replace);
    obj += ",\"activo\":";
    obj += c.activo ? "true" : "false";
    obj += '}';
    out += obj;
  }
  out += ']';
  return out;
}

// One overload per event type. std::visit needs a match for each alternative of the variant, so a
// new event does not compile until it has been added both here and in Write.
struct Tag {
  const char* operator()(const ev::Portapapeles&) const { return "portapapeles"; }
  const char* operator()(const ev::Aviso&) const { return "aviso"; }
  const char* operator()(const ev::Metricas&) const { return "metricas"; }
  const char* operator()(const ev::Tunel&) const { return "tunel"; }
  const char* operator()(const ev::Listado&) const { return "listado"; }
  const char* operator()(const ev::Transferencia&) const { return "transferencia"; }
  const char* operator()(const ev::Ruta&) const { return "ruta"; }
  const char* operator()(const ev::Paso&) const { return "paso"; }
  const char* operator()(const ev::Verificar&) const { return "verificar"; }
  const char* operator()(const ev::Lista&) const { return "lista"; }
  const char* operator()(const ev::Video&) const { return "video"; }
  const char* operator()(const ev::TerminalAbierta&) const { return "terminal_abierta"; }
  const char* operator()(const ev::TerminalDatos&) const { return "terminal_datos"; }
  const char* operator()(const ev::TerminalCerrada&) const { return "terminal_cerrada"; }
  const char* operator()(const ev::TokenNuevo&) const { return "token_nuevo"; }
  const char* operator()(const ev::VideoNoVuelve&) const { return "video_no_vuelve"; }
  const char* operator()(const ev::Reconectando&) const { return "reconectando"; }
  const char* operator()(const ev::Formato&) const { return "formato"; }
  const char* operator()(const ev::CredencialRechazada&) const { return "credencial_rechazada"; }
  const char* operator()(const ev::Fin&) const { return "fin"; }
};

// Adds the fields after "tipo". The order of the calls is the order in the output, and the key
// strings are what the reader of the JSON sees, so renaming one changes the format.
struct Write {
  ObjectWriter& w;
  void operator()(const ev::Portapapeles& e) const { w.text("texto", e.texto); }
  void operator()(const ev::Aviso& e) const { w.text("codigo", e.codigo).text("mensaje", e.mensaje); }
  void operator()(const ev::Metricas& e) const { w.raw("informe", e.informe.text); }
  void operator()(const ev::Tunel& e) const {
    w.text("tunnel_id", e.tunnel_id).integer("local_port", e.local_port).text("destino", e.destino).boolean("ok", e.ok).text("motivo", e.motivo);
  }
  void operator()(const ev::Listado& e) const { w.text("ruta", e.ruta).raw("entradas", e.entradas.text); }
  void operator()(const ev::Transferencia& e) const {
    w.text("transfer_id", e.transfer_id).text("nombre", e.nombre).text("sentido", e.sentido).integer("enviados", e.enviados)
        .integer("total", e.total).text("estado", e.estado).text("motivo", e.motivo);
  }
  void operator()(const ev::Ruta& e) const {
    // An unknown round-trip time arrives here as NaN from route_from_stats, and f32 turns it into
    // null.
    w.text("via", e.via).text("local", e.local).text("remoto", e.remoto).f32("rtt_ms", e.rtt_ms).f32("jitter_ms", e.jitter_ms)
        .f32("perdida", e.perdida).raw("candidatos", candidates_json(e.candidatos));
  }
  void operator()(const ev::Paso& e) const { w.text("id", e.id).text("estado", e.estado).text("detalle", e.detalle); }
  void operator()(const ev::Verificar& e) const { w.text("fingerprint", e.fingerprint).text("sas", e.sas).text("decision", e.decision); }
  void operator()(const ev::Lista& e) const {
    w.raw("monitors", e.monitors.text).text("active_monitor", e.active_monitor).raw("quality", e.quality.text).text("host_name", e.host_name)
        .text("platform", e.platform);
  }
  void operator()(const ev::Video& e) const { w.integer("paquetes", e.paquetes).integer("bytes", e.bytes); }
  void operator()(const ev::TerminalAbierta& e) const { w.text("term_id", e.term_id).boolean("ok", e.ok).text("motivo", e.motivo); }
  void operator()(const ev::TerminalDatos& e) const { w.text("term_id", e.term_id).text("texto", e.texto); }
  void operator()(const ev::TerminalCerrada& e) const { w.text("term_id", e.term_id); }
  void operator()(const ev::TokenNuevo& e) const { w.text("token", e.token).integer("expira_ms", e.expira_ms); }
  void operator()(const ev::VideoNoVuelve& e) const { w.integer("intento", e.intento); }
  void operator()(const ev::Reconectando& e) const {
    w.integer("intento", e.intento).integer("max_intentos", e.max_intentos).integer("proximo_en_s", e.proximo_en_s);
  }
  void operator()(const ev::Formato& e) const { w.text("monitor", e.monitor).integer("width", e.width).integer("height", e.height); }
  void operator()(const ev::CredencialRechazada& e) const {
    w.integer("intentos_restantes", e.intentos_restantes).integer("bloqueado_hasta", e.bloqueado_hasta);
  }
  void operator()(const ev::Fin& e) const { w.boolean("ok", e.ok).text("motivo", e.motivo); }
};

}  // namespace

// Serializes once, at construction, so the event carries finished text that raw() can paste in
// later.
RawJson::RawJson(const JsonValue& value) : text(value.dump(-1, ' ', false, JsonValue::error_handler_t::replace)) {}

const char* event_tag(const ProgressEvent& event) { return std::visit(Tag{}, event); }

std::string progress_event_json(const ProgressEvent& event) {
  // The tag must come first: the constructor writes it, and Write then appends to the same buffer
  // through its reference.
  ObjectWriter w(event_tag(event));
  std::visit(Write{w}, event);
  return std::move(w).finish();
}

std::string format_f32(float value) {
  // JSON has no way to write NaN or infinity.
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits from to_chars, laid out the way the front end's other writer (Ryu) does.
  char buf[48];
  // Scientific form gives the digits and the exponent separately, whatever the size of the number:
  // 1234.5 comes out as 1.2345e+03.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so a plus has to be stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  // Zero has no leading digit to place. The sign is already in `out`, so negative zero gives -0.0.
  if (digits == "0") return out + "0.0";
  // For 1234.5 the digits are 12345 and exp10 is 3, so k = 3 - 4 = -1 and kk = 4: the point goes
  // after the fourth digit.
  const int len = static_cast<int>(digits.size());
  const int k = exp10 - (len - 1);  // value = digits * 10^k
  const int kk = len + k;           // position of the decimal point
  if (k >= 0 && kk <= 13) {
    // A whole number: zeros fill it up to the point, and ".0" keeps it looking like a float, so 25
    // gives 25.0.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 13) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    // Small fractions get zeros after the point: 0.05 has the digit 5 and kk = -1, which gives one
    // zero and then the 5.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Too large or too small for plain notation: 1e20 has kk = 21 and gives 1e20, and 1.5e-7 has
    // kk = -6 and gives 1.5e-7. The exponent carries no plus sign or padding.
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace vostel::viewer_core
