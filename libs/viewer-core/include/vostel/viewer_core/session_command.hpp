/*
 * Declares one plain struct per session command, pairing the values it carries with its textual
 * name and an args list that binds argument names to members. SessionCommand gathers the structs
 * in one variant, and the name table is generated from that variant's alternatives, so index, type
 * and name stay in step. A caller finds a reader by name with session_command_reader, the reader
 * turns an ArgReader into a SessionCommand or an error, and command_name goes back from a command
 * to its name. A new command needs its struct and a place in the variant; a repeated name stops
 * the build.
 */
#pragma once
// A user's request for a running session, as the commands put it on the session's queue. Each
// command carries the name the user calls it by and its arguments in reading order; the name
// lookup, the readers and the dispatcher's forwarded commands all come from these.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vostel/runtime/error.hpp"
#include "vostel/viewer_core/command_args.hpp"

namespace vostel::viewer_core {

namespace cmd {
struct Display {
  static constexpr std::string_view name = "display";
  std::string mode;
  std::optional<std::string> monitor;
  // Has to stay below the members: a static member's initializer sees only what the class has
  // declared so far.
  static constexpr auto args = arg_list(arg("modo", &Display::mode), arg("monitor", &Display::monitor));
};
// The three settings are independent optionals, so an absent one stays distinct from a zero or
// from adaptive set to false.
struct Quality {
  static constexpr std::string_view name = "quality";
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<std::uint32_t> fps;
  std::optional<bool> adaptive;
  static constexpr auto args = arg_list(arg("bitrateKbps", &Quality::bitrate_kbps), arg("fps", &Quality::fps),
                                        arg("adaptive", &Quality::adaptive));
};
struct Input {
  static constexpr std::string_view name = "input";
  LoteInput batch;
  static constexpr auto args = arg_list(arg("lote", &Input::batch));
};
struct TermOpen {
  static constexpr std::string_view name = "term_open";
  std::string term_id;
  std::string shell;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool elevated = false;
  // The order of this list, not that of the members, is the reading order: cols comes second here
  // although shell is declared before it.
  static constexpr auto args = arg_list(arg("termId", &TermOpen::term_id), arg("cols", &TermOpen::cols),
                                        arg("rows", &TermOpen::rows), arg("elevated", &TermOpen::elevated),
                                        // The only shell a terminal can ask for.
                                        fixed(&TermOpen::shell, std::string_view("default")));
};
struct TermInput {
  static constexpr std::string_view name = "term_input";
  std::string term_id;
  std::string text;
  static constexpr auto args = arg_list(arg("termId", &TermInput::term_id), arg("texto", &TermInput::text));
};
// Addresses a terminal by the same caller-chosen term_id that TermOpen carries. The 16-bit sizes
// hold 0 to 65535.
struct TermResize {
  static constexpr std::string_view name = "term_resize";
  std::string term_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  static constexpr auto args =
      arg_list(arg("termId", &TermResize::term_id), arg("cols", &TermResize::cols), arg("rows", &TermResize::rows));
};
struct TermClose {
  static constexpr std::string_view name = "term_close";
  std::string term_id;
  static constexpr auto args = arg_list(arg("termId", &TermClose::term_id));
};
struct ClipboardPolicy {
  static constexpr std::string_view name = "clipboard_policy";
  std::string direction;
  static constexpr auto args = arg_list(arg("direccion", &ClipboardPolicy::direction));
};
struct ClipboardPush {
  static constexpr std::string_view name = "clipboard_push";
  std::string text;
  static constexpr auto args = arg_list(arg("texto", &ClipboardPush::text));
};
struct FileList {
  static constexpr std::string_view name = "file_list";
  std::string path;
  static constexpr auto args = arg_list(arg("ruta", &FileList::path));
};
// FileSend and FileGet have the same shape as FileList, one path; only the struct type, and so the
// variant index, tells them apart.
struct FileSend {
  static constexpr std::string_view name = "file_send";
  std::string path;
  static constexpr auto args = arg_list(arg("ruta", &FileSend::path));
};
struct FileGet {
  static constexpr std::string_view name = "file_get";
  std::string path;
  static constexpr auto args = arg_list(arg("ruta", &FileGet::path));
};
struct FileCancel {
  static constexpr std::string_view name = "file_cancel";
  std::string transfer_id;
  static constexpr auto args = arg_list(arg("transferId", &FileCancel::transfer_id));
};
struct InputSpecial {
  static constexpr std::string_view name = "input_special";
  std::string action;
  static constexpr auto args = arg_list(arg("accion", &InputSpecial::action));
};
struct TunnelOpen {
  static constexpr std::string_view name = "tunnel_open";
  std::string remote_host;
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
  static constexpr auto args = arg_list(arg("remoteHost", &TunnelOpen::remote_host),
                                        arg("remotePort", &TunnelOpen::remote_port),
                                        arg("localPort", &TunnelOpen::local_port));
};
// TunnelOpen has no id field, so the tunnel_id given here is not something the opening command
// chose, unlike a terminal's term_id.
struct TunnelClose {
  static constexpr std::string_view name = "tunnel_close";
  std::string tunnel_id;
  static constexpr auto args = arg_list(arg("tunnelId", &TunnelClose::tunnel_id));
};
struct AnnotBegin {
  static constexpr std::string_view name = "annot_begin";
  std::string monitor;
  static constexpr auto args = arg_list(arg("monitor", &AnnotBegin::monitor));
};
// Carries no monitor of its own; among the annotation commands only AnnotBegin names one.
struct AnnotStroke {
  static constexpr std::string_view name = "annot_stroke";
  std::string stroke_id;
  std::string tool;
  std::string color;
  StrokePoints points;
  static constexpr auto args = arg_list(arg("strokeId", &AnnotStroke::stroke_id), arg("tool", &AnnotStroke::tool),
                                        arg("color", &AnnotStroke::color), arg("puntos", &AnnotStroke::points));
};
// Has no data but still declares an empty args list, so it offers the same two static members as
// the other commands.
struct AnnotClear {
  static constexpr std::string_view name = "annot_clear";
  static constexpr auto args = arg_list();
};
struct AnnotEnd {
  static constexpr std::string_view name = "annot_end";
  static constexpr auto args = arg_list();
};
// The argument "bloquear" fills the flag directly: true means local input is blocked.
struct InputState {
  static constexpr std::string_view name = "input_state";
  bool local_input_blocked = false;
  static constexpr auto args = arg_list(arg("bloquear", &InputState::local_input_blocked));
};
}  // namespace cmd

// The variant index is the command's tag number.
using SessionCommand =
    std::variant<cmd::Display, cmd::Quality, cmd::Input, cmd::TermOpen, cmd::TermInput, cmd::TermResize, cmd::TermClose,
                 cmd::ClipboardPolicy, cmd::ClipboardPush, cmd::FileList, cmd::FileSend, cmd::FileGet, cmd::FileCancel,
                 cmd::InputSpecial, cmd::TunnelOpen, cmd::TunnelClose, cmd::AnnotBegin, cmd::AnnotStroke, cmd::AnnotClear,
                 cmd::AnnotEnd, cmd::InputState>;

namespace detail {
// Left undefined on purpose of type checking: using it with anything but a std::variant fails to
// compile.
template <class V>
struct NamesOf;
template <class... C>
struct NamesOf<std::variant<C...>> {
  // The pack expands in the variant's order, so Display's name lands at 0, Quality's at 1 and
  // InputState's at 20. Reordering the variant moves names and tag numbers together.
  static constexpr std::array<std::string_view, sizeof...(C)> value{C::name...};
};
}  // namespace detail

// Each command's name, at its tag number.
inline constexpr auto session_command_names = detail::NamesOf<SessionCommand>::value;

// Compares each pair once, with j starting after i so a name never meets itself; 21 names take at
// most 210 comparisons.
template <std::size_t N>
constexpr bool names_distinct(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (names[i] == names[j]) return false;
  return true;
}
// Checked while compiling, because a lookup by name could reach only one of two commands that
// shared it.
static_assert(names_distinct(session_command_names), "two session commands share a name");

// The name the user gives a command ("clipboard_push"), for messages about it.
inline std::string_view command_name(const SessionCommand& command) { return session_command_names[command.index()]; }

// Reads the command's declared arguments in order.
using CommandReader = Result<SessionCommand> (*)(ArgReader&);
// The reader of the command called `name`; null when no session command has that name.
CommandReader session_command_reader(std::string_view name);

}  // namespace vostel::viewer_core
