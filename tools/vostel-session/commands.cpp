#include "commands.hpp"

#include "vostel/app_core/args.hpp"
#include "vostel/app_core/commands.hpp"

namespace vostel::tools {

namespace vc = viewer_core;
using nlohmann::json;

// The same readers as the page's calls: the arguments of one line are read and refused in the
// dispatcher's words. The session is the tool's own, so no `equipo` is read.
Result<ToolCommand> parse_command_line(const std::string& line) {
  if (auto size = vostel::json::check_command_size(line.size()); !size) return std::unexpected(size.error());
  json doc = json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("la orden no es un objeto JSON");
  auto cmd_it = doc.find("cmd");
  if (cmd_it == doc.end() || !cmd_it->is_string()) return fail("la orden no tiene `cmd`");
  auto args_it = doc.find("args");
  const bool no_args = args_it == doc.end() || args_it->is_null();
  if (!no_args && !args_it->is_object()) return fail("`args` no es un objeto");
  const std::string name = cmd_it->get<std::string>();
  app_core::CallArgs args = app_core::CallArgs::from_text(name, no_args ? std::string("{}") : args_it->dump());

  if (name == "desconectar") return ToolCommand(Desconectar{});
  if (name == "verificar") {
    auto aceptar = args.boolean("aceptar");
    if (!aceptar) return fail(aceptar.error());
    auto recordar = args.boolean("recordar");
    if (!recordar) return fail(recordar.error());
    return ToolCommand(Verificar{*aceptar, *recordar});
  }
  auto command = app_core::read_session_command(args);
  if (!command) return fail(command.error());
  return ToolCommand(std::move(*command));
}

}  // namespace vostel::tools
