#include "commands.hpp"

#include <limits>

#include "vostel/runtime/json.hpp"

namespace vostel::tools {

namespace vc = viewer_core;
using nlohmann::json;

namespace {

struct Args {
  const json& obj;
  std::string error;

  const json* get(const char* key) const {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }
  std::string text(const char* key) {
    const json* v = get(key);
    if (v && v->is_string()) return v->get<std::string>();
    if (error.empty()) error = std::string("falta el texto `") + key + "`";
    return {};
  }
  std::optional<std::string> opt_text(const char* key) {
    const json* v = get(key);
    if (!v) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    if (error.empty()) error = std::string("`") + key + "` no es un texto";
    return std::nullopt;
  }
  template <class N>
  std::optional<N> opt_number(const char* key) {
    const json* v = get(key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<N>::max()) return static_cast<N>(v->get<std::uint64_t>());
    if (error.empty()) error = std::string("`") + key + "` no es un número válido";
    return std::nullopt;
  }
  template <class N>
  N number(const char* key) {
    auto v = opt_number<N>(key);
    if (!v && error.empty()) error = std::string("falta el número `") + key + "`";
    return v.value_or(0);
  }
  std::optional<bool> opt_bool(const char* key) {
    const json* v = get(key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    if (error.empty()) error = std::string("`") + key + "` no es un booleano";
    return std::nullopt;
  }
  bool boolean(const char* key) {
    auto v = opt_bool(key);
    if (!v && error.empty()) error = std::string("falta el booleano `") + key + "`";
    return v.value_or(false);
  }
};

}  // namespace

Result<ToolCommand> parse_command_line(const std::string& line) {
  if (auto size = vostel::json::check_command_size(line.size()); !size) return fail(size.error());
  auto parsed = vostel::json::parse(line);
  if (!parsed) return fail(Error("la orden no es un objeto JSON", parsed.error()));
  const json& doc = *parsed;
  if (!doc.is_object()) return fail("la orden no es un objeto JSON");
  auto cmd_it = doc.find("cmd");
  if (cmd_it == doc.end() || !cmd_it->is_string()) return fail("la orden no tiene `cmd`");
  static const json empty = json::object();
  auto args_it = doc.find("args");
  const bool no_args = args_it == doc.end() || args_it->is_null();
  if (!no_args && !args_it->is_object()) return fail("`args` no es un objeto");
  const json& args_obj = no_args ? empty : *args_it;
  Args a{args_obj, {}};
  const std::string name = cmd_it->get<std::string>();

  ToolCommand out;
  if (name == "verificar") out = Verificar{a.boolean("aceptar"), a.boolean("recordar")};
  else if (name == "desconectar") out = Desconectar{};
  else if (name == "display") out = vc::SessionCommand(vc::cmd::Display{a.text("modo"), a.opt_text("monitor")});
  else if (name == "quality")
    out = vc::SessionCommand(vc::cmd::Quality{a.opt_number<std::uint32_t>("bitrateKbps"), a.opt_number<std::uint32_t>("fps"), a.opt_bool("adaptive")});
  else if (name == "input") {
    const json* lote = a.get("lote");
    if (!lote || !(lote->is_object() || lote->is_array())) return fail("input: falta el objeto `lote`");
    // The batch may also come as the array [monitor, t0, events].
    json as_object;
    if (lote->is_array()) {
      if (lote->size() != 3) return fail("input: `lote` debe tener 3 elementos");
      as_object = {{"monitor", (*lote)[0]}, {"t0", (*lote)[1]}, {"events", (*lote)[2]}};
      lote = &as_object;
    }
    Args l{*lote, {}};
    vc::LoteInput batch{l.text("monitor"), l.number<std::uint64_t>("t0"), {}};
    const json* events = l.get("events");
    if (l.error.empty() && (!events || !events->is_array())) l.error = "falta la lista `events`";
    if (!l.error.empty()) return fail("input: " + l.error);
    for (const auto& e : *events) batch.events.push_back(e);
    out = vc::SessionCommand(vc::cmd::Input{std::move(batch)});
  } else if (name == "input_special") out = vc::SessionCommand(vc::cmd::InputSpecial{a.text("accion")});
  else if (name == "input_state") out = vc::SessionCommand(vc::cmd::InputState{a.boolean("bloquear")});
  else if (name == "file_list") out = vc::SessionCommand(vc::cmd::FileList{a.text("ruta")});
  else if (name == "file_send") out = vc::SessionCommand(vc::cmd::FileSend{a.text("ruta")});
  else if (name == "file_get") out = vc::SessionCommand(vc::cmd::FileGet{a.text("ruta")});
  else if (name == "file_cancel") out = vc::SessionCommand(vc::cmd::FileCancel{a.text("transferId")});
  else if (name == "tunnel_open")
    out = vc::SessionCommand(vc::cmd::TunnelOpen{a.text("remoteHost"), a.number<std::uint16_t>("remotePort"), a.number<std::uint16_t>("localPort")});
  else if (name == "tunnel_close") out = vc::SessionCommand(vc::cmd::TunnelClose{a.text("tunnelId")});
  else if (name == "term_open")
    out = vc::SessionCommand(vc::cmd::TermOpen{a.text("termId"), "default", a.number<std::uint16_t>("cols"), a.number<std::uint16_t>("rows"), a.boolean("elevated")});
  else if (name == "term_input") out = vc::SessionCommand(vc::cmd::TermInput{a.text("termId"), a.text("texto")});
  else if (name == "term_resize")
    out = vc::SessionCommand(vc::cmd::TermResize{a.text("termId"), a.number<std::uint16_t>("cols"), a.number<std::uint16_t>("rows")});
  else if (name == "term_close") out = vc::SessionCommand(vc::cmd::TermClose{a.text("termId")});
  else if (name == "clipboard_policy") out = vc::SessionCommand(vc::cmd::ClipboardPolicy{a.text("direccion")});
  else if (name == "clipboard_push") out = vc::SessionCommand(vc::cmd::ClipboardPush{a.text("texto")});
  else if (name == "annot_begin") out = vc::SessionCommand(vc::cmd::AnnotBegin{a.text("monitor")});
  else if (name == "annot_stroke") {
    vc::cmd::AnnotStroke s{a.text("strokeId"), a.text("tool"), a.text("color"), {}};
    if (!a.error.empty()) return fail(name + ": " + a.error);
    const json* pts = a.get("puntos");
    if (!pts || !pts->is_array()) return fail("annot_stroke: falta la lista `puntos`");
    for (const auto& p : *pts) {
      if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number())
        return fail("annot_stroke: `puntos` debe ser una lista de [x, y]");
      s.points.emplace_back(static_cast<float>(p[0].get<double>()), static_cast<float>(p[1].get<double>()));
    }
    out = vc::SessionCommand(std::move(s));
  } else if (name == "annot_clear") out = vc::SessionCommand(vc::cmd::AnnotClear{});
  else if (name == "annot_end") out = vc::SessionCommand(vc::cmd::AnnotEnd{});
  else return fail("orden desconocida: " + name);
  if (!a.error.empty()) return fail(name + ": " + a.error);
  return out;
}

}  // namespace vostel::tools
