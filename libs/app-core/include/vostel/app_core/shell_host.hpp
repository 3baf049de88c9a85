#pragma once
// What the commands need of the windowing shell: the local monitors and the remote-screen windows.
// The Qt application implements it; tests use a fake.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vostel/runtime/error.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::app_core {

class ShellHost {
public:
  virtual ~ShellHost() = default;
  // Called on the GUI thread (inline command): the local monitors as their JSON objects, keys in
  // the order the page reads them (nombre, width, height, x, y, principal). A JSON string instead
  // when they cannot be listed: the shell's error text, answered after "no se pudieron leer las
  // pantallas: ".
  virtual nlohmann::ordered_json local_monitors() = 0;
  // Called from tasks: the host hops to its GUI thread and completes when the window exists.
  // Closes an open window of the same label first. Fails with the whole text the command answers:
  // "no existe la pantalla local {}", "no se pudieron leer las pantallas: {}",
  // "no se pudo abrir la ventana: {}".
  virtual rt::Task<Status> open_screen_window(std::string label, std::string equipo, std::string monitor,
                                              std::uint64_t local_monitor_index) = 0;
  // Asks every window whose label begins with prefix to close; returns the labels asked.
  virtual rt::Task<std::vector<std::string>> close_screen_windows(std::string prefix) = 0;
};

}  // namespace vostel::app_core
