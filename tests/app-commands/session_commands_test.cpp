// Commands forwarded to a running session: exact values, call order, a full queue, no session.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "harness.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/viewer_core/session_handle.hpp"

namespace vostel::app_core::testing {
namespace {

namespace vc = viewer_core;

// A command as JSON, with its tag, so whole values compare at once.
struct Describe {
  // The tag is written here by hand rather than taken from the variant's index. An empty optional
  // becomes JSON null, so a field that was not given compares differently from any value given:
  // {"modo":"all"} must come out with monitor null.
  json operator()(const vc::cmd::Display& c) const { return {{"tag", 0}, {"mode", c.mode}, {"monitor", c.monitor ? json(*c.monitor) : json()}}; }
  json operator()(const vc::cmd::Quality& c) const {
    return {{"tag", 1}, {"bitrate", c.bitrate_kbps ? json(*c.bitrate_kbps) : json()}, {"fps", c.fps ? json(*c.fps) : json()},
            {"adaptive", c.adaptive ? json(*c.adaptive) : json()}};
  }
  // Of the events only their number is compared, which lets a batch of 100000 be checked as a
  // single figure. Their contents are not looked at here.
  json operator()(const vc::cmd::Input& c) const { return {{"tag", 2}, {"monitor", c.batch.monitor}, {"t0", c.batch.t0}, {"events", c.batch.events.size()}}; }
  json operator()(const vc::cmd::TermOpen& c) const { return {{"tag", 3}, {"id", c.term_id}, {"shell", c.shell}, {"cols", c.cols}, {"rows", c.rows}, {"elevated", c.elevated}}; }
  json operator()(const vc::cmd::TermInput& c) const { return {{"tag", 4}, {"id", c.term_id}, {"data", c.text}}; }
  json operator()(const vc::cmd::TermResize& c) const { return {{"tag", 5}, {"id", c.term_id}, {"cols", c.cols}, {"rows", c.rows}}; }
  json operator()(const vc::cmd::TermClose& c) const { return {{"tag", 6}, {"id", c.term_id}}; }
  json operator()(const vc::cmd::ClipboardPolicy& c) const { return {{"tag", 7}, {"direction", c.direction}}; }
  json operator()(const vc::cmd::ClipboardPush& c) const { return {{"tag", 8}, {"text", c.text}}; }
  json operator()(const vc::cmd::FileList& c) const { return {{"tag", 9}, {"path", c.path}}; }
  json operator()(const vc::cmd::FileSend& c) const { return {{"tag", 10}, {"path", c.path}}; }
  json operator()(const vc::cmd::FileGet& c) const { return {{"tag", 11}, {"path", c.path}}; }
  json operator()(const vc::cmd::FileCancel& c) const { return {{"tag", 12}, {"id", c.transfer_id}}; }
  json operator()(const vc::cmd::InputSpecial& c) const { return {{"tag", 13}, {"action", c.action}}; }
  json operator()(const vc::cmd::TunnelOpen& c) const { return {{"tag", 14}, {"host", c.remote_host}, {"remote", c.remote_port}, {"local", c.local_port}}; }
  json operator()(const vc::cmd::TunnelClose& c) const { return {{"tag", 15}, {"id", c.tunnel_id}}; }
  json operator()(const vc::cmd::AnnotBegin& c) const { return {{"tag", 16}, {"monitor", c.monitor}}; }
  // Each point becomes a two-element array. Braces holding two numbers make a JSON array; had the
  // first been a string, push_back would have treated the pair as a key and its value.
  json operator()(const vc::cmd::AnnotStroke& c) const {
    json pts = json::array();
    for (auto [x, y] : c.points) pts.push_back({x, y});
    return {{"tag", 17}, {"id", c.stroke_id}, {"tool", c.tool}, {"color", c.color}, {"points", pts}};
  }
  // This command and the next show nothing but their tag, so the tag alone tells them apart in a
  // comparison.
  json operator()(const vc::cmd::AnnotClear&) const { return {{"tag", 18}}; }
  json operator()(const vc::cmd::AnnotEnd&) const { return {{"tag", 19}}; }
  json operator()(const vc::cmd::InputState& c) const { return {{"tag", 20}, {"blocked", c.local_input_blocked}}; }
};

// The visitor is picked by the alternative held, so a command type added to the variant needs an
// overload above before this compiles.
json describe(const vc::SessionCommand& c) { return std::visit(Describe{}, c); }

// A session entered under `device` whose queue the test reads.
rt::Receiver<vc::SessionCommand> enter_session(Harness& h, const std::string& device) {
  // The handle gets the sending end and the test keeps the receiving one, so the test plays the
  // running session: a command leaves the queue only when the test takes it.
  auto handle = std::make_shared<vc::SessionHandle>();
  // Sixteen places. The tests rely on this number: sixteen commands fit unread and the next has to
  // wait.
  auto [tx, rx] = rt::make_queue<vc::SessionCommand>(16);
  handle->command_slot = std::move(tx);
  // The map is shared with the commands running on the harness, so it is changed under its mutex.
  // The slot is filled beforehand, and no command can find the handle without its queue.
  std::lock_guard lock(h.state()->sessions.mutex);
  h.state()->sessions.by_device[device] = handle;
  // rx is a structured binding, not a local variable of its own, so a plain return would try to
  // copy it. The move has to be spelled out.
  return std::move(rx);
}

// Blocks the calling thread until recv finishes. No deadline is set, so use it where a command is
// known to be due.
std::optional<vc::SessionCommand> take(Harness& h, rt::Receiver<vc::SessionCommand>& rx) {
  return rt::block_on(h.runtime(), rx.recv());
}

// Starts 24 calls and reads 24 commands back, pairing them by position. That is more than the
// queue's sixteen places, so some sends must wait for the reads and still keep their order.
TEST(SessionCommands, EveryCommandReachesTheQueueInCallOrderWithItsValuesUnchanged) {
  Harness h(false);
  auto rx = enter_session(h, "123456789");
  // The process id keeps runs at the same time from sharing a file, and the spaces check that the
  // path is passed on whole.
  const std::string upload = "/tmp/vostel a b " + std::to_string(::getpid()) + ".txt";
  // The temporary stream closes at the end of this statement, so the file is complete before any
  // call names it.
  std::ofstream(upload) << "x";
  std::string many = "[";
  // The first element goes without a comma: two rounds would give [{},{} and the bracket added
  // afterwards closes it.
  for (int i = 0; i < 100000; ++i) many += i ? ",{}" : "{}";
  many += "]";
  // The arguments leave out the device, which is added below. A batch may be an object, whose
  // unknown key x is ignored, or an array read by position as monitor, t0, events. The raw strings
  // hold JSON escapes, so the first monitor decodes to two backslashes, a dot, one backslash and
  // DISPLAY1.
  const std::vector<std::pair<std::string, std::string>> calls{
      {"display", R"({"modo":"single","monitor":"\\\\.\\DISPLAY1"})"},
      {"display", R"({"modo":"all"})"},
      {"quality", R"({"fps":null})"},
      {"quality", R"({"bitrateKbps":4000,"fps":30,"adaptive":false})"},
      {"input", R"({"lote":{"monitor":"0","t0":-5,"events":[],"x":1}})"},
      {"input", R"({"lote":["1",7,)" + many + "]}"},
      {"term_open", R"({"termId":"t1","cols":80,"rows":24,"elevated":false})"},
      {"term_input", R"({"termId":"t1","texto":""})"},
      {"term_resize", R"({"termId":"t1","cols":0,"rows":65535})"},
      {"term_close", R"({"termId":"t1"})"},
      {"clipboard_policy", R"({"direccion":"sideways"})"},
      {"clipboard_push", R"({"texto":"hola ñ"})"},
      {"file_list", R"({"ruta":""})"},
      {"file_send", json{{"ruta", upload}}.dump()},
      {"file_get", R"({"ruta":"C:\\x.txt"})"},
      {"file_cancel", R"({"transferId":"t_nadie"})"},
      {"input_special", R"({"accion":"ctrl_alt_del"})"},
      {"input_state", R"({"bloquear":true})"},
      {"tunnel_open", R"({"remoteHost":"127.0.0.1","remotePort":0,"localPort":65535})"},
      {"tunnel_close", R"({"tunnelId":"tn_x"})"},
      {"annot_begin", R"({"monitor":""})"},
      {"annot_stroke", R"({"strokeId":"s","tool":"pen","color":"#f00","puntos":[[0.5,0.25],[1,0],[-2,1e40],[-0.0,3]]})"},
      {"annot_clear", "{}"},
      {"annot_end", "{}"},
  };
  // 1e40 is beyond the largest float, about 3.4e38, and is expected to arrive as infinity rather
  // than be refused.
  const float inf = std::numeric_limits<float>::infinity();
  // Row i belongs to row i of calls, so the order is that of the calls and not of the tags: 20
  // stands between 13 and 14. A term_open without a shell arrives with "default".
  const std::vector<json> expected{
      {{"tag", 0}, {"mode", "single"}, {"monitor", "\\\\.\\DISPLAY1"}},
      {{"tag", 0}, {"mode", "all"}, {"monitor", nullptr}},
      {{"tag", 1}, {"bitrate", nullptr}, {"fps", nullptr}, {"adaptive", nullptr}},
      {{"tag", 1}, {"bitrate", 4000}, {"fps", 30}, {"adaptive", false}},
      {{"tag", 2}, {"monitor", "0"}, {"t0", -5}, {"events", 0}},
      {{"tag", 2}, {"monitor", "1"}, {"t0", 7}, {"events", 100000}},
      {{"tag", 3}, {"id", "t1"}, {"shell", "default"}, {"cols", 80}, {"rows", 24}, {"elevated", false}},
      {{"tag", 4}, {"id", "t1"}, {"data", ""}},
      {{"tag", 5}, {"id", "t1"}, {"cols", 0}, {"rows", 65535}},
      {{"tag", 6}, {"id", "t1"}},
      {{"tag", 7}, {"direction", "sideways"}},
      {{"tag", 8}, {"text", "hola ñ"}},
      {{"tag", 9}, {"path", ""}},
      {{"tag", 10}, {"path", upload}},
      {{"tag", 11}, {"path", "C:\\x.txt"}},
      {{"tag", 12}, {"id", "t_nadie"}},
      {{"tag", 13}, {"action", "ctrl_alt_del"}},
      {{"tag", 20}, {"blocked", true}},
      {{"tag", 14}, {"host", "127.0.0.1"}, {"remote", 0}, {"local", 65535}},
      {{"tag", 15}, {"id", "tn_x"}},
      {{"tag", 16}, {"monitor", ""}},
      {{"tag", 17}, {"id", "s"}, {"tool", "pen"}, {"color", "#f00"}, {"points", {{0.5f, 0.25f}, {1.0f, 0.0f}, {-2.0f, inf}, {-0.0f, 3.0f}}}},
      {{"tag", 18}},
      {{"tag", 19}},
  };
  // All started at once, none waited for: they still arrive in the order called.
  std::vector<Harness::Pending> pending;
  for (auto& [name, args] : calls) {
    // Dropping the opening brace and putting a new beginning in front turns {"modo":"all"} into
    // {"equipo":"123456789","modo":"all"}.
    std::string with_device = R"({"equipo":"123456789",)" + args.substr(1);
    // Empty arguments would leave a comma before the closing brace, which is not valid JSON, so
    // they are written out whole.
    if (args == "{}") with_device = R"({"equipo":"123456789"})";
    pending.push_back(h.start(name, with_device));
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Each read frees a place for a send still waiting.
    auto got = take(h, rx);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(describe(*got), expected[i]) << calls[i].first;
  }
  // The answers are collected after the reads, not before: with nobody reading, the sends beyond
  // the sixteenth would stay unanswered.
  for (auto& p : pending) {
    ASSERT_EQ(p.answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(p.answer.get().payload, "null");
  }
  std::filesystem::remove(upload);
  // The minus zero kept its sign.
  EXPECT_TRUE(std::signbit(expected[21]["points"][3][0].get<float>()));
}

TEST(SessionCommands, AFullQueueDelaysTheAnswerAndHoldsUpOnlyItsOwnSession) {
  Harness h(false);
  auto rx = enter_session(h, "111111111");
  auto other = enter_session(h, "222222222");
  // Each call is waited for, so the sixteen answers show that a command is answered once it has a
  // place, without being read.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(h.call("term_input", R"({"equipo":"111111111","termId":"t","texto":")" + std::to_string(i) + R"("})").payload, "null");
  auto seventeenth = h.start("term_input", R"({"equipo":"111111111","termId":"t","texto":"16"})");
  // The queue is full, so the answer is still missing after 300 ms.
  EXPECT_EQ(seventeenth.answer.wait_for(300ms), std::future_status::timeout);

  // Another session and an inline command go on meanwhile.
  EXPECT_EQ(h.call("annot_end", R"({"equipo":"222222222"})", nullptr, 5s).payload, "null");
  EXPECT_EQ(describe(*take(h, other)), json({{"tag", 19}}));
  EXPECT_TRUE(h.call("identidad", "{}").inline_answer);

  // Taking "0" frees one place, which the waiting "16" then fills. Its answer can come only after
  // this read.
  EXPECT_EQ(describe(*take(h, rx))["data"], "0");
  ASSERT_EQ(seventeenth.answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seventeenth.answer.get().payload, "null");
  // The delayed command comes last, after 1 to 15, so waiting did not cost it its turn.
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(describe(*take(h, rx))["data"], std::to_string(i));
}

TEST(SessionCommands, WithoutARunningSessionTheAnswerIsNullAndNothingIsSent) {
  Harness h(false);
  auto rx = enter_session(h, "123456789");
  // Not the key, byte for byte.
  for (const std::string device : {"987654321", "123 456 789", " 123456789", ""})
    EXPECT_EQ(h.call("clipboard_push", R"({"equipo":")" + device + R"(","texto":"x"})").payload, "null");

  // Entered but no attempt listening yet, and an attempt whose queue has ended.
  auto idle = std::make_shared<vc::SessionHandle>();
  auto ended = std::make_shared<vc::SessionHandle>();
  {
    // gone is destroyed at the end of this block while its sender stays in the handle, which
    // leaves a slot that is filled but has no reader.
    auto [tx, gone] = rt::make_queue<vc::SessionCommand>(16);
    ended->command_slot = std::move(tx);
  }
  {
    std::lock_guard lock(h.state()->sessions.mutex);
    h.state()->sessions.by_device["idle"] = idle;
    h.state()->sessions.by_device["ended"] = ended;
  }
  EXPECT_EQ(h.call("term_close", R"({"equipo":"idle","termId":"t"})").payload, "null");
  EXPECT_EQ(h.call("term_close", R"({"equipo":"ended","termId":"t"})").payload, "null");

  // A refused argument: nothing reaches the queue either.
  EXPECT_FALSE(h.call("tunnel_open", R"({"equipo":"123456789","remoteHost":"h","remotePort":65536,"localPort":1})").ok);
  // This command marks the end. 65536 is one past the largest port, so that call was refused; if
  // it or any earlier call had queued something, the read below would find that before tag 18.
  EXPECT_EQ(h.call("annot_clear", R"({"equipo":"123456789"})").payload, "null");
  EXPECT_EQ(describe(*take(h, rx)), json({{"tag", 18}}));
}

// The command never refuses a path: the session reports a file it cannot send as a transfer in error.
TEST(SessionCommands, FileSendAnswersNullAndLeavesTheRefusalToTheSession) {
  Harness h(false);
  auto rx = enter_session(h, "123456789");
  // mkdtemp writes the final name over the X's, so it needs an array it can change and not a
  // string literal.
  char tmpl[] = "/tmp/vostel-send-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto fifo = dir / "tubo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir / "a.txt") << "hola";
  // Opening a FIFO to read waits for a writer and /dev/zero has no end, so a command that tried to
  // read its path could hang on them. All five paths must give the same answer and be queued as
  // written.
  for (const auto& path : {dir, fifo, std::filesystem::path("/dev/zero"), dir / "ya-no-está", dir / "a.txt"}) {
    auto o = h.call("file_send", json{{"equipo", "123456789"}, {"ruta", path.string()}}.dump(), nullptr, 5s);
    EXPECT_TRUE(o.ok) << path;
    EXPECT_EQ(o.payload, "null") << path;
    EXPECT_EQ(describe(*take(h, rx)), json({{"tag", 10}, {"path", path.string()}}));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vostel::app_core::testing
