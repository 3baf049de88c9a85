/*
 * Feeds single JSON lines to parse_command_line and checks either the command that comes out or
 * the text of the error. Good lines go through describe, which visits the parsed variant with
 * Describe and turns it back into JSON, so one table can hold commands of different types. Bad
 * lines are compared by a fragment of the message only, which leaves the rest of the wording free.
 * The tests call the parser directly, with no child process or device.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"

namespace vc = vostel::viewer_core;
using vostel::tools::parse_command_line;
using nlohmann::json;

namespace {

// A comparable picture of what a line turned into.
struct Describe {
  json operator()(const vostel::tools::Desconectar&) const { return {{"desconectar", true}}; }
  json operator()(const vostel::tools::Verificar& v) const { return {{"aceptar", v.aceptar}, {"recordar", v.recordar}}; }
  // SessionCommand is a variant inside the ToolCommand variant, so the same visitor goes one level
  // deeper. Without this exact overload the template below would take the whole inner variant and
  // hide which command it holds.
  json operator()(const vc::SessionCommand& c) const { return std::visit(*this, c); }
  // An unset monitor is written as null rather than left out, so an expected value has to spell
  // out nullptr for it.
  json operator()(const vc::cmd::Display& c) const { return {{"mode", c.mode}, {"monitor", c.monitor ? json(*c.monitor) : json()}}; }
  json operator()(const vc::cmd::Quality& c) const {
    // Both branches yield json, which gives the conditional one type whatever the optional holds.
    // A generic lambda lets the three fields share it.
    auto opt = [](const auto& v) { return v ? json(*v) : json(); };
    return {{"bitrate_kbps", opt(c.bitrate_kbps)}, {"fps", opt(c.fps)}, {"adaptive", opt(c.adaptive)}};
  }
  json operator()(const vc::cmd::Input& c) const { return {{"monitor", c.batch.monitor}, {"t0", c.batch.t0}, {"events", c.batch.events}}; }
  json operator()(const vc::cmd::TermOpen& c) const {
    return {{"term_id", c.term_id}, {"shell", c.shell}, {"cols", c.cols}, {"rows", c.rows}, {"elevated", c.elevated}};
  }
  json operator()(const vc::cmd::TermResize& c) const { return {{"term_id", c.term_id}, {"cols", c.cols}, {"rows", c.rows}}; }
  json operator()(const vc::cmd::TunnelOpen& c) const {
    return {{"remote_host", c.remote_host}, {"remote_port", c.remote_port}, {"local_port", c.local_port}};
  }
  json operator()(const vc::cmd::FileGet& c) const { return {{"path", c.path}}; }
  json operator()(const vc::cmd::InputState& c) const { return {{"local_input_blocked", c.local_input_blocked}}; }
  json operator()(const vc::cmd::AnnotStroke& c) const {
    // Starts as an array, not a default json, because a stroke without points must compare equal
    // to [] and a default json would be null.
    json points = json::array();
    // A braced pair of numbers becomes a two-element array such as [0.5, 0.25]; it would only be
    // read as a key and a value if points were an object and the first item a string.
    for (auto [x, y] : c.points) points.push_back({x, y});
    return {{"stroke_id", c.stroke_id}, {"tool", c.tool}, {"color", c.color}, {"points", points}};
  }
  // Catches the alternatives that have no overload of their own. Their fields are not compared, so
  // a new good line for such a command needs an overload above to check more than its tag.
  template <class Other>
  json operator()(const Other&) const {
    return {{"otro", true}};
  }
};

// The tag is the position of the command inside SessionCommand: 0 for display, 20 for input_state.
// Inserting an alternative before others shifts their numbers and fails the table below.
// Desconectar and Verificar sit outside that variant and get no tag.
json describe(const vostel::tools::ToolCommand& c) {
  json out = std::visit(Describe{}, c);
  if (auto* s = std::get_if<vc::SessionCommand>(&c)) out["tag"] = s->index();
  return out;
}

}  // namespace

TEST(ParseCommandLine, GoodLinesBecomeTheirCommands) {
  struct Case {
    std::string line;
    json want;
  };
  // The rows also fix the lenient side of the parser: `args` may be absent for desconectar, an
  // unknown key such as `estado` is ignored, a missing shell becomes "default", and `lote` may be
  // an object or an array in field order, so ["1", 9, []] means monitor "1", t0 9 and no events.
  // For cols and rows, 0 and 65535 are both accepted.
  const std::vector<Case> cases = {
      {R"({"cmd": "desconectar", "args": {}})", {{"desconectar", true}}},
      {R"({"cmd": "desconectar"})", {{"desconectar", true}}},
      {R"({"cmd": "verificar", "args": {"aceptar": true, "recordar": false}})", {{"aceptar", true}, {"recordar", false}}},
      {R"({"cmd": "display", "args": {"equipo": "1", "modo": "single", "monitor": null}})",
       {{"mode", "single"}, {"monitor", nullptr}, {"tag", 0}}},
      {R"({"cmd": "quality", "args": {"fps": 30, "bitrateKbps": null}})",
       {{"bitrate_kbps", nullptr}, {"fps", 30}, {"adaptive", nullptr}, {"tag", 1}}},
      {R"({"cmd": "input", "args": {"lote": {"monitor": "0", "t0": 5, "events": [{"k": 1}, 7]}}})",
       {{"monitor", "0"}, {"t0", 5}, {"events", {{{"k", 1}}, 7}}, {"tag", 2}}},
      {R"({"cmd": "input", "args": {"lote": ["1", 9, []]}})", {{"monitor", "1"}, {"t0", 9}, {"events", json::array()}, {"tag", 2}}},
      {R"({"cmd": "term_open", "args": {"termId": "t1", "cols": 80, "rows": 24, "elevated": false}})",
       {{"term_id", "t1"}, {"shell", "default"}, {"cols", 80}, {"rows", 24}, {"elevated", false}, {"tag", 3}}},
      {R"({"cmd": "term_resize", "args": {"termId": "t1", "cols": 0, "rows": 65535}})",
       {{"term_id", "t1"}, {"cols", 0}, {"rows", 65535}, {"tag", 5}}},
      {R"({"cmd": "file_get", "args": {"ruta": "a b.txt", "estado": 1}})", {{"path", "a b.txt"}, {"tag", 11}}},
      {R"({"cmd": "tunnel_open", "args": {"remoteHost": "127.0.0.1", "remotePort": 22, "localPort": 0}})",
       {{"remote_host", "127.0.0.1"}, {"remote_port", 22}, {"local_port", 0}, {"tag", 14}}},
      {R"({"cmd": "annot_stroke", "args": {"strokeId": "s", "tool": "libre", "color": "#fff", "puntos": [[0.5, 0.25], [1, 0]]}})",
       {{"stroke_id", "s"}, {"tool", "libre"}, {"color", "#fff"}, {"points", {{0.5, 0.25}, {1.0, 0.0}}}, {"tag", 17}}},
      {R"({"cmd": "annot_stroke", "args": {"strokeId": "s", "tool": "libre", "color": "#fff", "puntos": []}})",
       {{"stroke_id", "s"}, {"tool", "libre"}, {"color", "#fff"}, {"points", json::array()}, {"tag", 17}}},
      {R"({"cmd": "input_state", "args": {"bloquear": true}})", {{"local_input_blocked", true}, {"tag", 20}}},
  };
  for (const auto& c : cases) {
    auto got = parse_command_line(c.line);
    // Stops at the first refused line, since the next statement dereferences the result.
    ASSERT_TRUE(got) << c.line << ": " << got.error().to_string();
    EXPECT_EQ(describe(*got), c.want) << c.line;
  }
}

TEST(ParseCommandLine, BadLinesAreRefusedNamingWhatIsWrong) {
  struct Case {
    std::string line;
    std::string error_contains;
  };
  // Command names match exactly: a capital letter or a trailing space makes them unknown. Numbers
  // must be integers in range, so 80.5, -1 and 70000 fail for cols, and 1e2 fails for fps because
  // JSON reads it as a floating-point number although it equals 100. Where `strokeId` is missing
  // and `puntos` is also wrong, the error names `strokeId`.
  const std::vector<Case> cases = {
      {"", "objeto JSON"},
      {"[1, 2]", "objeto JSON"},
      {R"({"cmd": "desconectar",})", "objeto JSON"},
      {R"({"args": {}})", "`cmd`"},
      {R"({"cmd": "Desconectar"})", "orden desconocida: Desconectar"},
      {R"({"cmd": "display ", "args": {"modo": "single"}})", "orden desconocida"},
      {R"({"cmd": "display", "args": 3})", "`args`"},
      {R"({"cmd": "display", "args": {}})", "invalid args `modo` for command `display`: command display missing required key modo"},
      {R"({"cmd": "display", "args": {"modo": null}})", "`modo`"},
      {R"({"cmd": "verificar", "args": {"aceptar": "sí", "recordar": false}})", "`aceptar`"},
      {R"({"cmd": "term_resize", "args": {"termId": "t", "cols": 80.5, "rows": 1}})", "`cols`"},
      {R"({"cmd": "term_resize", "args": {"termId": "t", "cols": -1, "rows": 1}})", "`cols`"},
      {R"({"cmd": "term_resize", "args": {"termId": "t", "cols": 70000, "rows": 1}})", "`cols`"},
      {R"({"cmd": "quality", "args": {"fps": 1e2}})", "`fps`"},
      // Arguments are read in order: the first missing one is named.
      {R"({"cmd": "tunnel_open", "args": {"remotePort": 1}})", "`remoteHost`"},
      {R"({"cmd": "input", "args": {}})", "`lote`"},
      {R"({"cmd": "input", "args": {"lote": {"monitor": "0", "t0": 1}}})", "`events`"},
      {R"({"cmd": "input", "args": {"lote": {"monitor": "0", "t0": 1, "events": {}}}})", "expected a sequence"},
      {R"({"cmd": "input", "args": {"lote": {"t0": 1, "events": []}}})", "`monitor`"},
      {R"({"cmd": "input", "args": {"lote": ["0", 1]}})", "struct LoteInput with 3 elements"},
      {R"({"cmd": "annot_stroke", "args": {"strokeId": "s", "tool": "t", "color": "c"}})", "`puntos`"},
      {R"({"cmd": "annot_stroke", "args": {"tool": "t", "color": "c", "puntos": 1}})", "`strokeId`"},
      {R"({"cmd": "annot_stroke", "args": {"strokeId": "s", "tool": "t", "color": "c", "puntos": [[1]]}})", "`puntos`"},
      {R"({"cmd": "annot_stroke", "args": {"strokeId": "s", "tool": "t", "color": "c", "puntos": [[1, "2"]]}})", "`puntos`"},
  };
  for (const auto& c : cases) {
    auto got = parse_command_line(c.line);
    // An accepted line has no error to read, so the test ends here before error() is called.
    ASSERT_FALSE(got) << c.line;
    EXPECT_NE(got.error().to_string().find(c.error_contains), std::string::npos) << c.line << " -> " << got.error().to_string();
  }
}
