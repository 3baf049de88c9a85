#pragma once
// The bridge's session commands as JSON lines: {"cmd": "display", "args": {...}}.

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "vostel/runtime/error.hpp"
#include "vostel/viewer_core/session_command.hpp"
#include "vostel/viewer_core/session_handle.hpp"

namespace vostel::tools {

struct Verificar {
  bool aceptar = false;
  bool recordar = false;
};
struct Desconectar {};

using ToolCommand = std::variant<viewer_core::SessionCommand, Verificar, Desconectar>;

// One line of standard input; an unknown command or a bad argument is an error naming it.
Result<ToolCommand> parse_command_line(const std::string& line);

}  // namespace vostel::tools
