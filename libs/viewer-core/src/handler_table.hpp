#pragma once
// A table of message handlers by message type: one row per type a channel's reader knows.

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace vostel::viewer_core::detail {

template <class Handler, std::size_t N>
using HandlerTable = std::array<std::pair<std::string_view, Handler>, N>;

// The handler of `type`, or null for a type the table does not know (ignored, as unknown types are).
template <class Handler, std::size_t N>
Handler handler_for(const HandlerTable<Handler, N>& table, std::string_view type) {
  for (const auto& [name, handler] : table)
    if (name == type) return handler;
  return nullptr;
}

}  // namespace vostel::viewer_core::detail
