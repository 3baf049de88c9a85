// The commands that only forward one SessionCommand to a running session, and the lookup of a
// session by device id.


#include <array>

#include "vostel/app_core/commands.hpp"

namespace vostel::app_core {

namespace vc = viewer_core;

std::shared_ptr<vc::SessionHandle> find_session(AppState& state, std::string_view device_id) {
  std::lock_guard lock(state.sessions.mutex);
  auto it = state.sessions.by_device.find(std::string(device_id));
  if (it == state.sessions.by_device.end()) return nullptr;
  return it->second;
}

namespace {

using Builder = Result<vc::SessionCommand> (*)(CallArgs&);

// Reads each argument in turn; the first refusal ends the reading.
#define VOSTEL_READ(var, expr)          \
  auto var = (expr);                    \
  if (!var) return fail(var.error())

Result<vc::SessionCommand> display(CallArgs& a) {
  VOSTEL_READ(modo, a.text("modo"));
  VOSTEL_READ(monitor, a.opt_text("monitor"));
  return vc::cmd::Display{std::move(*modo), std::move(*monitor)};
}
Result<vc::SessionCommand> quality(CallArgs& a) {
  VOSTEL_READ(bitrate, a.opt_u32("bitrateKbps"));
  VOSTEL_READ(fps, a.opt_u32("fps"));
  VOSTEL_READ(adaptive, a.opt_bool("adaptive"));
  return vc::cmd::Quality{*bitrate, *fps, *adaptive};
}
Result<vc::SessionCommand> input(CallArgs& a) {
  VOSTEL_READ(lote, a.lote("lote"));
  return vc::cmd::Input{std::move(*lote)};
}
Result<vc::SessionCommand> file_list(CallArgs& a) {
  VOSTEL_READ(ruta, a.text("ruta"));
  return vc::cmd::FileList{std::move(*ruta)};
}
Result<vc::SessionCommand> file_send(CallArgs& a) {
  VOSTEL_READ(ruta, a.text("ruta"));
  return vc::cmd::FileSend{std::move(*ruta)};
}
Result<vc::SessionCommand> file_get(CallArgs& a) {
  VOSTEL_READ(ruta, a.text("ruta"));
  return vc::cmd::FileGet{std::move(*ruta)};
}
Result<vc::SessionCommand> file_cancel(CallArgs& a) {
  VOSTEL_READ(id, a.text("transferId"));
  return vc::cmd::FileCancel{std::move(*id)};
}
Result<vc::SessionCommand> input_special(CallArgs& a) {
  VOSTEL_READ(accion, a.text("accion"));
  return vc::cmd::InputSpecial{std::move(*accion)};
}
Result<vc::SessionCommand> input_state(CallArgs& a) {
  VOSTEL_READ(bloquear, a.boolean("bloquear"));
  return vc::cmd::InputState{*bloquear};
}
Result<vc::SessionCommand> tunnel_open(CallArgs& a) {
  VOSTEL_READ(host, a.text("remoteHost"));
  VOSTEL_READ(remote_port, a.u16("remotePort"));
  VOSTEL_READ(local_port, a.u16("localPort"));
  return vc::cmd::TunnelOpen{std::move(*host), *remote_port, *local_port};
}
Result<vc::SessionCommand> tunnel_close(CallArgs& a) {
  VOSTEL_READ(id, a.text("tunnelId"));
  return vc::cmd::TunnelClose{std::move(*id)};
}
Result<vc::SessionCommand> annot_begin(CallArgs& a) {
  VOSTEL_READ(monitor, a.text("monitor"));
  return vc::cmd::AnnotBegin{std::move(*monitor)};
}
Result<vc::SessionCommand> annot_stroke(CallArgs& a) {
  VOSTEL_READ(stroke_id, a.text("strokeId"));
  VOSTEL_READ(tool, a.text("tool"));
  VOSTEL_READ(color, a.text("color"));
  VOSTEL_READ(points, a.points("puntos"));
  return vc::cmd::AnnotStroke{std::move(*stroke_id), std::move(*tool), std::move(*color), std::move(*points)};
}
Result<vc::SessionCommand> annot_clear(CallArgs&) { return vc::cmd::AnnotClear{}; }
Result<vc::SessionCommand> annot_end(CallArgs&) { return vc::cmd::AnnotEnd{}; }
Result<vc::SessionCommand> term_open(CallArgs& a) {
  VOSTEL_READ(term_id, a.text("termId"));
  VOSTEL_READ(cols, a.u16("cols"));
  VOSTEL_READ(rows, a.u16("rows"));
  VOSTEL_READ(elevated, a.boolean("elevated"));
  // The only shell a terminal can ask for.
  return vc::cmd::TermOpen{std::move(*term_id), "default", *cols, *rows, *elevated};
}
Result<vc::SessionCommand> term_input(CallArgs& a) {
  VOSTEL_READ(term_id, a.text("termId"));
  VOSTEL_READ(texto, a.text("texto"));
  return vc::cmd::TermInput{std::move(*term_id), std::move(*texto)};
}
Result<vc::SessionCommand> term_resize(CallArgs& a) {
  VOSTEL_READ(term_id, a.text("termId"));
  VOSTEL_READ(cols, a.u16("cols"));
  VOSTEL_READ(rows, a.u16("rows"));
  return vc::cmd::TermResize{std::move(*term_id), *cols, *rows};
}
Result<vc::SessionCommand> term_close(CallArgs& a) {
  VOSTEL_READ(term_id, a.text("termId"));
  return vc::cmd::TermClose{std::move(*term_id)};
}
Result<vc::SessionCommand> clipboard_push(CallArgs& a) {
  VOSTEL_READ(texto, a.text("texto"));
  return vc::cmd::ClipboardPush{std::move(*texto)};
}
Result<vc::SessionCommand> clipboard_policy(CallArgs& a) {
  VOSTEL_READ(direccion, a.text("direccion"));
  return vc::cmd::ClipboardPolicy{std::move(*direccion)};
}

#undef VOSTEL_READ

struct Named {
  std::string_view name;
  Builder build;
};

constexpr std::array<Named, 21> builders{{
    {"display", display},         {"quality", quality},           {"input", input},
    {"file_list", file_list},     {"file_send", file_send},       {"file_get", file_get},
    {"file_cancel", file_cancel}, {"input_special", input_special}, {"input_state", input_state},
    {"tunnel_open", tunnel_open}, {"tunnel_close", tunnel_close}, {"annot_begin", annot_begin},
    {"annot_stroke", annot_stroke}, {"annot_clear", annot_clear}, {"annot_end", annot_end},
    {"term_open", term_open},     {"term_input", term_input},     {"term_resize", term_resize},
    {"term_close", term_close},   {"clipboard_push", clipboard_push}, {"clipboard_policy", clipboard_policy},
}};

Builder builder_of(std::string_view name) {
  for (const auto& b : builders)
    if (b.build && b.name == name) return b.build;
  return nullptr;
}

}  // namespace

bool is_session_command(std::string_view name) { return builder_of(name) != nullptr; }

Result<vc::SessionCommand> read_session_command(CallArgs& args) {
  Builder b = builder_of(args.command());
  if (!b) return fail("orden desconocida: " + args.command());
  return b(args);
}

}  // namespace vostel::app_core
