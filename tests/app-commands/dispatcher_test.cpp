// The command table: names, where each command runs, and every argument rule with its text.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "vostel/app_core/args.hpp"

namespace vostel::app_core::testing {
namespace {

// Runs commands through the dispatcher by name and JSON text, and checks whether each is known,
// which thread answers it and the exact text of its answer. Harness::call passes the text to
// dispatch, whose reply callback fills a promise, and the resulting Outcome holds the success
// flag, the payload and whether the reply came on the calling thread. The first test covers names
// and threads, the second walks a table of arguments and expected texts, and the third covers
// input refused as a whole. Every test builds its own Harness, so store, runtime and channels are
// not shared between them.
TEST(Dispatcher, TheThirtyNineNamesRunInlineOrAsTasks) {
  // One harness serves all three loops, so the commands run one after another against the same
  // temporary store and the same runtime.
  Harness h;
  // Inline means that the reply runs on the thread that called dispatch, before dispatch returns.
  // The harness decides this by comparing thread ids inside the reply, not by timing.
  const std::vector<std::string> inline_names{"ajuste",  "set_ajuste",     "devices", "guardar_device",
                                              "identidad", "decidir_confianza", "history", "olvidar_device",
                                              "confiar", "monitores_locales", "filas_saltadas"};
  // These must reply from another thread. A new command belongs in exactly one of the two lists,
  // depending on which thread answers it.
  const std::vector<std::string> task_names{
      "conectar",      "verificar",   "desconectar", "display",     "quality",        "input",
      "file_list",     "file_send",   "file_get",    "file_cancel", "input_special",  "input_state",
      "tunnel_open",   "tunnel_close", "annot_begin", "annot_stroke", "annot_clear",   "annot_end",
      "term_open",     "term_input",  "term_resize", "term_close",  "clipboard_push", "clipboard_policy",
      "desplegar",     "replegar",    "suscribir_pantalla", "despertar"};
  // 11 inline names plus 28 task names. The sum covers the two lists above, so adding or removing
  // a name means changing the total here and in the test's name.
  ASSERT_EQ(inline_names.size() + task_names.size(), 39u);
  // An empty object: every command answers once, an argument error or its own answer.
  for (const auto& name : inline_names) {
    auto o = h.call(name, "{}");
    EXPECT_TRUE(o.handled && o.answered) << name;
    // The thread is checked whether or not the command accepted the empty object, since ok is not
    // looked at here.
    EXPECT_TRUE(o.inline_answer) << name;
  }
  for (const auto& name : task_names) {
    // For a task the call blocks until the reply arrives or the scaled 20 second limit passes. On
    // timeout it returns an Outcome with answered still false.
    auto o = h.call(name, "{}");
    EXPECT_TRUE(o.handled && o.answered) << name;
    // This holds for argument errors too: display with an empty object lacks its keys, yet even
    // that refusal has to come from another thread. An unanswered Outcome also has inline_answer
    // false, so this check means something only together with the one for answered.
    EXPECT_FALSE(o.inline_answer) << name;
  }
  // Names match exactly: another case, a leading or trailing space and the empty name are all
  // unknown. The list holds character literals, so each pass builds its own std::string.
  for (const std::string name : {"Ajuste", "ajuste ", "", "AJUSTE", " display", "Command"}) {
    // For an unknown name the harness returns at once without waiting on the future, because no
    // reply is expected.
    auto o = h.call(name, "{}");
    EXPECT_FALSE(o.handled) << name;
    EXPECT_FALSE(o.answered) << name;
  }
}

// One row of the table below, filled by position: command, arguments, expected error.
struct ArgCase {
  std::string command;
  // Kept as raw JSON text so that the spelling reaches the dispatcher untouched. Repeated keys,
  // and the difference between 80, 80.0 and 8e1, would be lost if the rows were built as parsed
  // objects.
  std::string args;
  std::string error;  // empty: accepted (answers null with no session)
};

// Checks that the first faulty argument in the command's own reading order decides the error,
// whatever else is wrong. In annot_stroke, color 3 and puntos 1 are both bad, and color is
// reported. In conectar, a bad soloTerminal is reported although cuadros is missing too, so
// cuadros is read after it.
TEST(Dispatcher, ArgumentsAreReadInOrderAndRefusedWithTheShellsTexts) {
  Harness h;
  // Registers a channel and keeps its page-side text, here "__CHANNEL__:1" because ids start at 1.
  // Rows splice it in where a valid channel is needed to reach a later argument; id 999 is never
  // registered, so its lookup gives null and the value is refused.
  auto ch = h.channel(std::make_shared<FakeChannel>());
  const std::string bad = "invalid args ";
  // Wrong kinds give "invalid type" and integers out of range give "invalid value": for u16, 65535
  // passes, 65536 and -1 are bad values, and 80.0 is a bad type although it is whole. Null counts
  // as absent for optional arguments such as monitor and fps, but not for the device's favorite
  // field. Structures may also come as arrays with exact lengths: ["0",-5,[]] is a valid lote,
  // while two or four elements fail with different texts. Unknown keys are ignored, repeated known
  // ones refused.
  const std::vector<ArgCase> cases{
      // missing, null, mistyped text
      {"display", R"({"equipo":"1"})", "invalid args `modo` for command `display`: command display missing required key modo"},
      {"display", R"({"equipo":"1","modo":null})", "invalid args `modo` for command `display`: invalid type: null, expected a string"},
      {"display", R"({"equipo":5,"modo":"all"})", "invalid args `equipo` for command `display`: invalid type: integer `5`, expected a string"},
      {"display", R"({"Equipo":"1","modo":"all"})", "invalid args `equipo` for command `display`: command display missing required key equipo"},
      {"display", R"({"equipo":"1","modo":"all"})", ""},
      {"display", R"({"equipo":"1","modo":"all","monitor":null})", ""},
      {"display", R"({"equipo":"1","modo":"single","monitor":7})", "invalid args `monitor` for command `display`: invalid type: integer `7`, expected a string"},
      // unsigned 16-bit
      {"term_resize", R"({"equipo":"1","termId":"t","cols":80.5,"rows":1})", "invalid args `cols` for command `term_resize`: invalid type: floating point `80.5`, expected u16"},
      {"term_resize", R"({"equipo":"1","termId":"t","cols":80.0,"rows":1})", "invalid args `cols` for command `term_resize`: invalid type: floating point `80.0`, expected u16"},
      {"term_resize", R"({"equipo":"1","termId":"t","cols":8e1,"rows":1})", "invalid args `cols` for command `term_resize`: invalid type: floating point `80.0`, expected u16"},
      {"term_resize", R"({"equipo":"1","termId":"t","cols":-1,"rows":1})", "invalid args `cols` for command `term_resize`: invalid value: integer `-1`, expected u16"},
      {"term_resize", R"({"equipo":"1","termId":"t","cols":70000,"rows":1})", "invalid args `cols` for command `term_resize`: invalid value: integer `70000`, expected u16"},
      {"term_resize", R"({"equipo":"1","termId":"t","cols":65536,"rows":1})", "invalid args `cols` for command `term_resize`: invalid value: integer `65536`, expected u16"},
      {"term_resize", R"({"equipo":"1","termId":"t","cols":0,"rows":65535})", ""},
      {"tunnel_open", R"({"equipo":"1","remotePort":1})", "invalid args `remoteHost` for command `tunnel_open`: command tunnel_open missing required key remoteHost"},
      {"tunnel_open", R"({"equipo":"1","remoteHost":"h","remotePort":"80","localPort":1})", "invalid args `remotePort` for command `tunnel_open`: invalid type: string \"80\", expected u16"},
      {"tunnel_open", R"({"equipo":"1","remoteHost":"h","remotePort":0,"localPort":0})", ""},
      // optional unsigned 32-bit and booleans
      {"quality", R"({"equipo":"1","fps":null})", ""},
      {"quality", R"({"equipo":"1","fps":30.5})", "invalid args `fps` for command `quality`: invalid type: floating point `30.5`, expected u32"},
      {"quality", R"({"equipo":"1","bitrateKbps":-1})", "invalid args `bitrateKbps` for command `quality`: invalid value: integer `-1`, expected u32"},
      {"quality", R"({"equipo":"1","adaptive":"sí"})", "invalid args `adaptive` for command `quality`: invalid type: string \"sí\", expected a boolean"},
      {"input_state", R"({"equipo":"1","bloquear":1})", "invalid args `bloquear` for command `input_state`: invalid type: integer `1`, expected a boolean"},
      {"term_open", R"({"equipo":"1","termId":"t","cols":80,"rows":24})", "invalid args `elevated` for command `term_open`: command term_open missing required key elevated"},
      {"history", R"({"limite":1.5})", "invalid args `limite` for command `history`: invalid type: floating point `1.5`, expected u32"},
      // unsigned index
      {"desplegar", R"({"equipo":"1","monitorRemoto":"0","monitorLocal":-1})", "invalid args `monitorLocal` for command `desplegar`: invalid value: integer `-1`, expected u64"},
      {"desplegar", R"({"equipo":"1","monitorRemoto":"0","monitorLocal":0.5})", "invalid args `monitorLocal` for command `desplegar`: invalid type: floating point `0.5`, expected u64"},
      // LoteInput
      {"input", R"({"equipo":"1"})", "invalid args `lote` for command `input`: command input missing required key lote"},
      {"input", R"({"equipo":"1","lote":{"monitor":"0","t0":1}})", "invalid args `lote` for command `input`: missing field `events`"},
      {"input", R"({"equipo":"1","lote":{"monitor":"0","t0":1,"events":{}}})", "invalid args `lote` for command `input`: invalid type: map, expected a sequence"},
      {"input", R"({"equipo":"1","lote":{"monitor":"0","monitor":"1","t0":1,"events":[]}})", "invalid args `lote` for command `input`: duplicate field `monitor`"},
      {"input", R"({"equipo":"1","lote":{"monitor":"0","t0":1.5,"events":[]}})", "invalid args `lote` for command `input`: invalid type: floating point `1.5`, expected i64"},
      {"input", R"({"equipo":"1","lote":{"monitor":"0","t0":9223372036854775808,"events":[]}})", "invalid args `lote` for command `input`: invalid value: integer `9223372036854775808`, expected i64"},
      {"input", R"({"equipo":"1","lote":{"monitor":0,"t0":1,"events":[]}})", "invalid args `lote` for command `input`: invalid type: integer `0`, expected a string"},
      {"input", R"({"equipo":"1","lote":"x"})", "invalid args `lote` for command `input`: invalid type: string \"x\", expected struct LoteInput"},
      {"input", R"({"equipo":"1","lote":["0",1]})", "invalid args `lote` for command `input`: invalid length 2, expected struct LoteInput with 3 elements"},
      {"input", R"({"equipo":"1","lote":["0",1,[],4]})", "invalid args `lote` for command `input`: invalid length 4, expected fewer elements in array"},
      {"input", R"({"equipo":"1","lote":["0",-5,[]]})", ""},
      {"input", R"({"equipo":"1","lote":{"monitor":"0","t0":-5,"events":[],"extra":1}})", ""},
      // stroke points
      {"annot_stroke", R"({"equipo":"1","strokeId":"s","tool":"t","color":"c","puntos":1})", "invalid args `puntos` for command `annot_stroke`: invalid type: integer `1`, expected a sequence"},
      {"annot_stroke", R"({"equipo":"1","strokeId":"s","tool":"t","color":"c","puntos":[[0.5]]})", "invalid args `puntos` for command `annot_stroke`: invalid length 1, expected a tuple of size 2"},
      {"annot_stroke", R"({"equipo":"1","strokeId":"s","tool":"t","color":"c","puntos":[[]]})", "invalid args `puntos` for command `annot_stroke`: invalid length 0, expected a tuple of size 2"},
      {"annot_stroke", R"({"equipo":"1","strokeId":"s","tool":"t","color":"c","puntos":[[0.1,0.2,0.3]]})", "invalid args `puntos` for command `annot_stroke`: invalid length 3, expected fewer elements in array"},
      {"annot_stroke", R"({"equipo":"1","strokeId":"s","tool":"t","color":"c","puntos":[[1,"2"]]})", "invalid args `puntos` for command `annot_stroke`: invalid type: string \"2\", expected f32"},
      {"annot_stroke", R"({"equipo":"1","strokeId":"s","tool":"t","color":"c","puntos":[["a"]]})", "invalid args `puntos` for command `annot_stroke`: invalid type: string \"a\", expected f32"},
      {"annot_stroke", R"({"equipo":"1","strokeId":"s","tool":"t","color":"c","puntos":[0.1,0.2]})", "invalid args `puntos` for command `annot_stroke`: invalid type: floating point `0.1`, expected a tuple of size 2"},
      {"annot_stroke", R"({"equipo":"1","strokeId":"s","tool":"t","color":"c","puntos":[[0,0],[1]]})", "invalid args `puntos` for command `annot_stroke`: invalid length 1, expected a tuple of size 2"},
      {"annot_stroke", R"({"equipo":"1","strokeId":"s","tool":"t","color":3,"puntos":1})", "invalid args `color` for command `annot_stroke`: invalid type: integer `3`, expected a string"},
      {"annot_stroke", R"({"equipo":"1","strokeId":"s","tool":"t","color":"c","puntos":[]})", ""},
      // the device object
      {"guardar_device", R"({"device":{"id":"1"}})", "invalid args `device` for command `guardar_device`: missing field `name`"},
      {"guardar_device", R"({"device":{"id":"1","name":"a","favorite":null}})", "invalid args `device` for command `guardar_device`: invalid type: null, expected a boolean"},
      {"guardar_device", R"({"device":{"id":"1","name":"a","id":"2"}})", "invalid args `device` for command `guardar_device`: duplicate field `id`"},
      {"guardar_device", R"({"device":{"id":"1","name":"a","last_seen":1.5}})", "invalid args `device` for command `guardar_device`: invalid type: floating point `1.5`, expected i64"},
      {"guardar_device", R"({"device":["1"]})", "invalid args `device` for command `guardar_device`: invalid length 1, expected struct Device with 8 elements"},
      {"guardar_device", R"({"device":["1","a",null,false,null,null,null,false,9]})", "invalid args `device` for command `guardar_device`: invalid length 9, expected fewer elements in array"},
      {"guardar_device", R"({"device":7})", "invalid args `device` for command `guardar_device`: invalid type: integer `7`, expected struct Device"},
      // channels
      {"conectar", R"({"progreso":"abc","deviceId":"1","password":"p","cuadros":")" + ch + R"("})", "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format"},
      {"conectar", R"({"progreso":"__CHANNEL__:999","deviceId":"1","password":"p","cuadros":")" + ch + R"("})", "invalid channel value `__CHANNEL__:999`, expected a string in the `__CHANNEL__:ID` format"},
      {"conectar", R"({"progreso":5,"deviceId":"1","password":"p"})", "invalid args `progreso` for command `conectar`: invalid type: integer `5`, expected a string"},
      {"conectar", R"({"progreso":")" + ch + R"(","deviceId":"1","password":7})", "invalid args `password` for command `conectar`: invalid type: integer `7`, expected a string"},
      {"conectar", R"({"progreso":")" + ch + R"(","deviceId":"1","password":"p","soloTerminal":"no"})", "invalid args `soloTerminal` for command `conectar`: invalid type: string \"no\", expected a boolean"},
      {"conectar", R"({"progreso":")" + ch + R"(","deviceId":"1","password":"p"})", "invalid args `cuadros` for command `conectar`: command conectar missing required key cuadros"},
      {"suscribir_pantalla", R"({"equipo":"1","monitor":"0","cuadros":"__CHANNEL__:x"})", "invalid channel value `__CHANNEL__:x`, expected a string in the `__CHANNEL__:ID` format"},
      // the state never comes from the object
      {"desconectar", R"({"equipo":"1","estado":{"x":1}})", ""},
      {"verificar", R"({"aceptar":true,"recordar":"no"})", "invalid args `recordar` for command `verificar`: invalid type: string \"no\", expected a boolean"},
      {"despertar", R"({"intermediario":"1","objetivo":"2"})", "invalid args `mac` for command `despertar`: command despertar missing required key mac"},
      {"despertar", R"({"intermediario":"1","objetivo":"2","mac":"m","broadcast":5})", "invalid args `broadcast` for command `despertar`: invalid type: integer `5`, expected a string"},
  };
  // The rows share one harness but do not depend on each other: every conectar and guardar_device
  // row is refused, so none opens a session or saves a device for a later row to find.
  for (const auto& c : cases) {
    auto o = h.call(c.command, c.args);
    // Stops the test at the first unanswered row, since its payload would be empty and each
    // further silent row could wait out the full limit.
    ASSERT_TRUE(o.answered) << c.command << " " << c.args;
    if (c.error.empty()) {
      EXPECT_TRUE(o.ok) << c.command << " " << c.args << " -> " << o.payload;
      // The payload is JSON text, so a null answer is the four characters null and not an empty
      // string.
      EXPECT_EQ(o.payload, "null") << c.command << " " << c.args;
    } else {
      EXPECT_FALSE(o.ok) << c.command << " " << c.args;
      // Compares the whole text, so a change of wording, quoting or number format fails here: 8e1
      // must be shown as 80.0.
      EXPECT_EQ(o.payload, c.error) << c.command << " " << c.args;
    }
  }
}

// Covers input that fails as a whole: a bytes payload, text over the size bound, and JSON whose
// root is not an object.
TEST(Dispatcher, RawBytesAndOversizedArgumentsAreRefused) {
  Harness h;
  // Harness::call only takes text, so this call is wired by hand. The callback holds the promise
  // by reference, which works because the test waits for the answer before the promise goes out of
  // scope.
  std::promise<std::pair<bool, std::string>> answered;
  // Left at its defaults, with no window, shell or channel lookup, as the call is refused at its
  // first argument.
  CallContext ctx;
  // Must be an ASSERT: if the name were not handled no reply would come, and the get below would
  // wait forever.
  ASSERT_EQ(dispatch_bytes(h.state(), "display", ctx, [&](bool ok, std::string p) { answered.set_value({ok, p}); }),
            Dispatched::Handled);
  auto got = answered.get_future().get();
  EXPECT_FALSE(got.first);
  // A bytes payload has no keys, so the error names equipo, the first argument display reads.
  EXPECT_EQ(got.second,
            "invalid args `equipo` for command `display`: command display expected a value for key equipo but the IPC "
            "call used a bytes payload");

  // Over the bound: refused before parsing, the page gets an error and nothing is sent.
  std::string huge = R"({"equipo":"1","texto":")" + std::string(max_args_bytes, 'a') + R"("})";
  // The text is well-formed JSON, and the filler alone is max_args_bytes long. The 25 characters
  // around it push the total over the bound.
  auto o = h.call("clipboard_push", huge);
  EXPECT_FALSE(o.ok);
  // The size is the fault, not any one argument.
  EXPECT_EQ(o.payload, "la orden de " + std::to_string(huge.size()) + " bytes supera el máximo de " +
                           std::to_string(vostel::json::max_command_bytes));

  // Not an object at all.
  o = h.call("desconectar", "[1]");
  // The array parses as JSON, but there is still no key to look up, so the fault is reported
  // against the first argument, equipo, with the root's kind in the text.
  EXPECT_EQ(o.payload, "invalid args `equipo` for command `desconectar`: invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace vostel::app_core::testing
