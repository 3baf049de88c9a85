#pragma once
// The whole process: logging, the application context, the shell, the event loop.

#include "shell.hpp"

namespace vostel::viewer {

// Returns the process's exit status: 0 after "Salir", non-zero when start-up fails.
int run(int argc, char** argv, DispatchFn dispatch);

}  // namespace vostel::viewer
