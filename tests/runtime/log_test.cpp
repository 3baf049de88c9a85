/*
 * Pins down the logger's observable behaviour from the pure pieces up to the process-wide state.
 * The first tests call the filter, colour and line-formatting functions directly with literal
 * inputs, so they touch no environment and no sink. The fixture tests then route events through
 * the global logger, where the filter decides first and a formatted line reaches a capturing sink.
 * As that state is shared by the whole process, the fixture puts filter, colour, sink and clock
 * back after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "vostel/runtime/log.hpp"

namespace vlog = vostel::log;
using vlog::Level;

namespace {

struct FilterCase {
  std::optional<std::string> variable;  // none: unset
  Level level;
  const char* target;
  bool enabled;
};

TEST(LogFilter, Table) {
  // Each row is one lookup. With "vostel=trace,vostel_viewer=error" the target vostel_viewer_core
  // matches both prefixes; the longer one decides, so a warning is refused, while vostel_agent
  // matches only the first and passes at trace. Level names ignore case.
  const std::vector<FilterCase> cases = {
      // Absent: the default directive, matched as a text prefix.
      {std::nullopt, Level::Info, "vostel_viewer", true},
      {std::nullopt, Level::Error, "vostel_viewer::identity", true},
      {std::nullopt, Level::Warn, "vostel_viewer_core", true},
      {std::nullopt, Level::Debug, "vostel_viewer", false},
      {std::nullopt, Level::Error, "vostel_signaling::client", false},
      {std::nullopt, Level::Error, "vostel", false},
      // Empty: nothing at all.
      {"", Level::Error, "vostel_viewer", false},
      {",,", Level::Error, "vostel_viewer", false},
      // Bare level applies to every target; a target directive is more specific.
      {"warn", Level::Warn, "anything", true},
      {"warn", Level::Info, "anything", false},
      {"DEBUG,vostel_agent=off", Level::Debug, "vostel_viewer", true},
      {"DEBUG,vostel_agent=off", Level::Error, "vostel_agent::session", false},
      {"vostel=trace,vostel_viewer=error", Level::Warn, "vostel_viewer_core", false},
      {"vostel=trace,vostel_viewer=error", Level::Trace, "vostel_agent", true},
      {"vostel_viewer=debug", Level::Debug, "vostel_viewer", true},
      {"vostel_viewer=debug,vostel_viewer=warn", Level::Info, "vostel_viewer", false},
      {"vostel_signaling::client=4", Level::Debug, "vostel_signaling::client", true},
      {"vostel_signaling::client=4", Level::Debug, "vostel_signaling", false},
      // One bad directive sets the whole value aside for the default.
      {"vostel_agent=debug,vostel_viewer=loud", Level::Debug, "vostel_agent", false},
      {"vostel_agent=debug,vostel_viewer=loud", Level::Info, "vostel_viewer", true},
      {"=info", Level::Info, "vostel_viewer", true},
      {"=info", Level::Info, "other", false},
      {"vostel_agent", Level::Error, "vostel_agent", false},
      {"a=b=c", Level::Error, "a", false},
      {"vostel_agent = debug", Level::Debug, "vostel_agent", false},
      {"vostel_agent=debug\xFF", Level::Info, "vostel_viewer", true},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.variable.value_or("<unset>") + " / " + c.target);
    // The view borrows from the case's own string, which outlives the call; an unset variable has
    // to stay distinct from an empty one, since the first means the default and the second means
    // silence.
    auto value = c.variable ? std::optional<std::string_view>(*c.variable) : std::nullopt;
    EXPECT_EQ(vlog::Filter::from_variable(value).enabled(c.level, c.target), c.enabled);
  }
  // Parsing alone reports a bad directive as no value; the fallback to the default belongs to
  // from_variable. An empty string is a valid filter with zero directives, not a failure.
  EXPECT_FALSE(vlog::Filter::parse("vostel_viewer=info,nope=").has_value());
  EXPECT_EQ(vlog::Filter::parse("")->directives().size(), 0u);
}

TEST(LogColor, NoColorVariable) {
  EXPECT_TRUE(vlog::color_from_variable(std::nullopt));
  EXPECT_TRUE(vlog::color_from_variable(""));
  // A value that is not valid UTF-8 counts like an unset one, so colour stays on.
  EXPECT_TRUE(vlog::color_from_variable("\xFF"));
  EXPECT_FALSE(vlog::color_from_variable("1"));
}

const auto kTime = std::chrono::system_clock::time_point(std::chrono::microseconds(1767323045123456));  // 2026-01-02T03:04:05.123456Z

TEST(LogLine, Layout) {
  EXPECT_EQ(vlog::format_line(kTime, Level::Info, "vostel_viewer_core", "ruta de la sesión",
                             {{"via", "relay"}, {"bytes", std::size_t{5}}, {"delta", -3}, {"ok", true}, {"f", 0.5}}, false),
            "2026-01-02T03:04:05.123456Z  INFO vostel_viewer_core: ruta de la sesión via=relay bytes=5 delta=-3 ok=true "
            "f=0.5\n");
  // Names are right-aligned to five characters, which is why INFO and WARN carry a leading space
  // and the targets line up.
  const std::pair<Level, const char*> levels[] = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"}, {Level::Warn, " WARN"}, {Level::Error, "ERROR"}};
  for (auto [level, text] : levels) {
    EXPECT_EQ(vlog::format_line(std::chrono::system_clock::time_point{}, level, "t", "m", {}, false),
              std::string("1970-01-01T00:00:00.000000Z ") + text + " t: m\n");
  }
}

TEST(LogLine, OutsideTextCannotForgeALine) {
  // The value holds a line break followed by a complete, believable log line.
  std::string evil = "x\n2026-01-02T03:04:05.123456Z ERROR vostel_viewer: falso";
  std::string line = vlog::format_line(kTime, Level::Warn, "vostel_viewer", "llegó " + evil,
                                      {{"nombre", evil}, {"vacío", ""}, {"esc", "\x1b[31mrojo\t\"q\"\\"}, {"bad", "a\xFFz"}, {"ñ", "año"}},
                                      false);
  // The first line break found is the final character, so the event stays a single line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  // The message is escaped but not quoted; a field value is quoted when it is empty or holds
  // spaces, quotes or escaped characters, and plain non-ASCII text such as año stays bare.
  EXPECT_EQ(line,
            "2026-01-02T03:04:05.123456Z  WARN vostel_viewer: llegó x\\n2026-01-02T03:04:05.123456Z ERROR vostel_viewer: falso"
            " nombre=\"x\\n2026-01-02T03:04:05.123456Z ERROR vostel_viewer: falso\" vacío=\"\""
            " esc=\"\\u{1b}[31mrojo\\t\\\"q\\\"\\\\\" bad=\"a\\xffz\" ñ=año\n");
}

TEST(LogLine, NonAsciiFieldValues) {
  const std::string bare = vlog::format_line(kTime, Level::Info, "t", "m", {}, false);
  // The literals are split before "b" because a hex escape takes in every hex digit that follows,
  // and b is one.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},                  // no-break space: text, written bare
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xC2\x85" "b", "\"a\\u{85}b\""},                // C1 control
      {"\xE2\x82z", "\"\\xe2\\x82z\""},                // truncated: each byte shown alone
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},         // surrogate
  };
  for (const auto& [value, shown] : cases)
    EXPECT_EQ(vlog::format_line(kTime, Level::Info, "t", "m", {{"k", value}}, false),
              bare.substr(0, bare.size() - 1) + " k=" + shown + "\n");
}

TEST(LogLine, Colour) {
  std::string line = vlog::format_line(kTime, Level::Error, "vostel_viewer", "m", {{"k", 1}}, true);
  EXPECT_NE(line.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  // Without the escape sequences it is the plain line.
  EXPECT_EQ(std::regex_replace(line, std::regex("\x1b\\[[0-9]+m"), ""), vlog::format_line(kTime, Level::Error, "vostel_viewer", "m", {{"k", 1}}, false));
}

// Drives the process-wide logger through its hooks; restores the defaults afterwards.
class LogGlobal : public ::testing::Test {
protected:
  void SetUp() override {
    // The sink captures the fixture, so it must be detached before the fixture is destroyed.
    vlog::set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    unsetenv("VOSTEL_LOG");
    unsetenv("NO_COLOR");
    // Runs after both variables are cleared, so that the re-read yields the default filter and
    // colour.
    vlog::init_from_env();
    vlog::set_sink({});
    vlog::set_clock({});
  }
  // Filled by the sink without a lock of its own: the concurrent test relies on the logger calling
  // the sink one event at a time.
  std::vector<std::string> lines;
};

TEST_F(LogGlobal, EnvironmentDrivesFilterAndColour) {
  setenv("VOSTEL_LOG", "vostel_viewer=debug", 1);
  setenv("NO_COLOR", "1", 1);
  vlog::init_from_env();
  vlog::set_clock([] { return kTime; });
  vlog::debug("vostel_viewer", "la ventana se escondió en la bandeja");
  vlog::info("vostel_agent::session", "no sale");
  // A directive matches by text prefix, so vostel_viewer also covers vostel_viewer_core.
  EXPECT_TRUE(vlog::enabled(Level::Debug, "vostel_viewer_core"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2026-01-02T03:04:05.123456Z DEBUG vostel_viewer: la ventana se escondió en la bandeja\n");

  setenv("NO_COLOR", "", 1);
  setenv("VOSTEL_LOG", "", 1);
  vlog::init_from_env();
  vlog::error("vostel_viewer", "silencio");
  EXPECT_EQ(lines.size(), 1u);

  // NO_COLOR is still set but empty here, which leaves colour on, and the default filter lets info
  // through again.
  unsetenv("VOSTEL_LOG");
  vlog::init_from_env();
  vlog::info("vostel_viewer", "con color");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find('\x1b'), std::string::npos);
}

TEST_F(LogGlobal, ConcurrentEventsKeepWholeLines) {
  vlog::set_filter("info");
  vlog::set_color(false);
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) vlog::info("vostel_test", "evento", {{"hilo", t}, {"n", i}});
    });
  }
  // Joining first makes it sound to read the captured lines without a lock.
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  // The whole line must match, so interleaved text fails. A single digit for hilo suffices while
  // kThreads is at most 10.
  std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vostel_test: evento hilo=\d n=\d+\n)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

}  // namespace
