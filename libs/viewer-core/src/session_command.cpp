// The readers of the session commands, one per alternative of the variant, found by name.

#include "vostel/viewer_core/session_command.hpp"

namespace vostel::viewer_core {

namespace {

template <class C>
Result<SessionCommand> read_command(ArgReader& in) {
  auto command = read_args<C>(in);
  if (!command) return fail(std::move(command.error()));
  return SessionCommand(std::in_place_type<C>, std::move(*command));
}

template <std::size_t... I>
constexpr std::array<CommandReader, sizeof...(I)> readers_of(std::index_sequence<I...>) {
  return {&read_command<std::variant_alternative_t<I, SessionCommand>>...};
}

// At the command's tag number, beside its name.
constexpr auto readers = readers_of(std::make_index_sequence<std::variant_size_v<SessionCommand>>{});

}  // namespace

CommandReader session_command_reader(std::string_view name) {
  for (std::size_t i = 0; i < session_command_names.size(); ++i)
    if (session_command_names[i] == name) return readers[i];
  return nullptr;
}

}  // namespace vostel::viewer_core
