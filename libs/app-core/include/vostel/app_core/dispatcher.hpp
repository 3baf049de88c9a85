#pragma once
// The command dispatcher: the one handler of the page's named command calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/app_core/app_state.hpp"
#include "vostel/app_core/channel.hpp"
#include "vostel/app_core/shell_host.hpp"

namespace vostel::app_core {

// Exactly one answer per call: ok with the JSON text of the result, or not ok with the error text.
// May be called from any thread; the shell hands it back to its GUI thread.
using Reply = std::function<void(bool ok, std::string payload)>;

struct CallContext {
  std::string window_label;  // "main" or "pantalla-..."
  // Resolves a "__CHANNEL__:<id>" argument's id to the page's channel; `bytes` for picture channels.
  std::function<std::shared_ptr<Channel>(std::uint64_t id, bool bytes)> channel;
  ShellHost* shell = nullptr;  // the application handle; outlives every call
};

enum class Dispatched { Handled, NotHandled };

// `args_json` is the call's argument object as text. Inline commands answer before this returns;
// task commands answer later from the runtime. NotHandled: nothing was sent (the shell answers
// "Command {} not found").
Dispatched dispatch(const std::shared_ptr<AppState>& state, std::string_view name, std::string_view args_json,
                    CallContext context, Reply reply);

// The name of every command `dispatch` handles.
std::vector<std::string_view> command_names();

// A call whose payload is raw bytes instead of an argument object: every argument is refused.
Dispatched dispatch_bytes(const std::shared_ptr<AppState>& state, std::string_view name, CallContext context,
                          Reply reply);

}  // namespace vostel::app_core
