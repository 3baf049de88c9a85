#pragma once
// A user's request for a running session, as the commands put it on the session's queue.

#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vostel::viewer_core {

struct LoteInput {
  std::string monitor;
  std::int64_t t0 = 0;
  std::vector<nlohmann::json> events;
};

namespace cmd {
struct Display { std::string mode; std::optional<std::string> monitor; };
struct Quality { std::optional<std::uint32_t> bitrate_kbps; std::optional<std::uint32_t> fps; std::optional<bool> adaptive; };
struct Input { LoteInput batch; };
struct TermOpen { std::string term_id; std::string shell; std::uint16_t cols = 0; std::uint16_t rows = 0; bool elevated = false; };
struct TermInput { std::string term_id; std::string text; };
struct TermResize { std::string term_id; std::uint16_t cols = 0; std::uint16_t rows = 0; };
struct TermClose { std::string term_id; };
struct ClipboardPolicy { std::string direction; };
struct ClipboardPush { std::string text; };
struct FileList { std::string path; };
struct FileSend { std::string path; };
struct FileGet { std::string path; };
struct FileCancel { std::string transfer_id; };
struct InputSpecial { std::string action; };
struct TunnelOpen { std::string remote_host; std::uint16_t remote_port = 0; std::uint16_t local_port = 0; };
struct TunnelClose { std::string tunnel_id; };
struct AnnotBegin { std::string monitor; };
struct AnnotStroke { std::string stroke_id; std::string tool; std::string color; std::vector<std::pair<float, float>> points; };
struct AnnotClear {};
struct AnnotEnd {};
struct InputState { bool local_input_blocked = false; };
}  // namespace cmd

// The variant index is the command's tag number.
using SessionCommand =
    std::variant<cmd::Display, cmd::Quality, cmd::Input, cmd::TermOpen, cmd::TermInput, cmd::TermResize, cmd::TermClose,
                 cmd::ClipboardPolicy, cmd::ClipboardPush, cmd::FileList, cmd::FileSend, cmd::FileGet, cmd::FileCancel,
                 cmd::InputSpecial, cmd::TunnelOpen, cmd::TunnelClose, cmd::AnnotBegin, cmd::AnnotStroke, cmd::AnnotClear,
                 cmd::AnnotEnd, cmd::InputState>;

// The name the user gives a command ("clipboard_push"), for messages about it.
inline std::string_view command_name(const SessionCommand& command) {
  static constexpr std::array<std::string_view, std::variant_size_v<SessionCommand>> names = {
      "display",        "quality",      "input",         "term_open",    "term_input",   "term_resize",
      "term_close",     "clipboard_policy", "clipboard_push", "file_list", "file_send",    "file_get",
      "file_cancel",    "input_special", "tunnel_open",  "tunnel_close", "annot_begin",  "annot_stroke",
      "annot_clear",    "annot_end",    "input_state"};
  return names[command.index()];
}

}  // namespace vostel::viewer_core
