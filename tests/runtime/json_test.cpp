/*
 * Pins the JSON reader, parser and writer to exact results, including the wording and position of
 * their errors. Small records are described to the reader by Record specialisations; tables of
 * cases then go through check_cases, which reads each text directly and, when it parses, once more
 * from the tree. The two routes may differ: a tree has no positions and has already merged
 * repeated keys. The remaining tests cover number ranges, raw slices of the text, the depth and
 * size limits, and the exact bytes written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vostel/runtime/json.hpp"

namespace json = vostel::json;
using json::Json;
using vostel::Result;

namespace {

// The order of the field list below, not the order of keys in the text, decides which missing
// field is named first: `{}` reports `v`. Only `to` may be absent, while `d` takes any value, null
// included.
struct Envelope {
  std::uint16_t v = 0;
  std::string t;
  std::int64_t ts = 0;
  std::optional<std::string> to;
  Json d;
};

struct Server {
  std::vector<std::string> urls;
  std::optional<std::string> username;
};

// A fixed-length text field with an error of its own.
Result<std::string> read_code(const Json& j) {
  // The type is checked first because get_ref needs j to hold a string; a number must end as an
  // error, not as an exception.
  if (!j.is_string()) return std::unexpected(json::invalid_type(j, "a string"));
  const auto& s = j.get_ref<const std::string&>();
  // The length is in UTF-8 bytes, not characters: "abcd" passes, and so does "ñan", since ñ takes
  // two bytes.
  if (s.size() != 4) return std::unexpected(vostel::Error("se esperaban 4 bytes, llegaron " + std::to_string(s.size())));
  return s;
}

struct Hello {
  std::string code;
  bool assigned = false;
  std::vector<Server> servers;
  std::optional<std::pair<float, float>> point;
  std::map<std::string, std::uint8_t> counts;
  std::optional<std::string> alias;
};

struct ObjectOnly {
  std::string id;
};

}  // namespace

// The unnamed namespace is closed before the specialisations and reopened after them, because a
// template can be specialised only in a namespace that encloses it. They must also come before the
// first read of their type.
template <>
struct json::Record<Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = json::fields(json::field("v", &Envelope::v), json::field("t", &Envelope::t),
                                              json::field("ts", &Envelope::ts), json::field("to", &Envelope::to),
                                              json::field("d", &Envelope::d));
};

template <>
struct json::Record<Server> {
  // This name is what errors print, whatever the C++ type is called: the element 5 in `servers`
  // gives "expected struct IceServer".
  static constexpr std::string_view name = "IceServer";
  static constexpr auto fields =
      json::fields(json::field("urls", &Server::urls), json::field("username", &Server::username));
};

template <>
struct json::Record<Hello> {
  static constexpr std::string_view name = "Hello";
  // A defaulted field that is absent keeps the member's initial value, but that does not make null
  // acceptable: `"assigned":null` is still refused, while `"alias":null` reads because the member
  // is optional. The order is also that of the array form, so `["abcd"]` reads: everything after
  // `code` is defaulted.
  static constexpr auto fields = json::fields(
      json::field("code", &Hello::code, read_code), json::field("assigned", &Hello::assigned, json::defaulted),
      json::field("servers", &Hello::servers, json::defaulted), json::field("point", &Hello::point, json::defaulted),
      json::field("counts", &Hello::counts, json::defaulted),
      json::field("alias", &Hello::alias, json::defaulted, read_code));
};

template <>
struct json::Record<ObjectOnly> {
  static constexpr std::string_view name = "ObjectOnly";
  static constexpr auto fields = json::fields(json::field("id", &ObjectOnly::id));
  // Turns off reading from an array, which the other records here accept by position.
  static constexpr bool array_form = false;
};

namespace {

// One input with what both routes must give. An empty `error` means the text reads. A repeated `t`
// is the typical use of an empty `tree_error`: the text reader refuses it, but the tree has kept
// just one `t`.
struct Case {
  const char* text;
  const char* error;       // from text
  const char* tree_error;  // from the parsed tree; null: same text without the position; "" : reads
};

std::string strip_position(const std::string& s) {
  auto at = s.rfind(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

// Runs every case through both readers, passed as callables that return a Result. The function
// must return void for the ASSERT macros, and a failed ASSERT leaves it at once, so later cases of
// the table do not run.
void check_cases(const std::vector<Case>& cases, auto read_text, auto read_tree) {
  for (const Case& c : cases) {
    // Adds the input text to any failure in this iteration; without it a failure would not tell
    // which case it belongs to.
    SCOPED_TRACE(c.text);
    auto r = read_text(c.text);
    if (c.error[0] == 0) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    auto tree = json::parse(c.text);
    if (!tree) continue;  // syntax errors have no tree form
    // An explicit `tree_error` wins, even an empty one. With null, a case that reads as text has
    // an empty `error`, so `want` is empty too and the tree must also read.
    std::string want = c.tree_error ? c.tree_error : strip_position(c.error);
    auto t = read_tree(*tree);
    if (want.empty()) {
      EXPECT_TRUE(t.has_value()) << t.error().to_string();
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().to_string(), want);
    }
  }
}

// Columns count bytes from 1 and mark how far the reader had got. A bad scalar is reported at its
// last byte (70000 at column 10), a missing field at the closing brace, a repeated key at its
// closing quote. An unexpected array or object is reported before its bracket is consumed, hence
// column 5 for `{"t":[1]}`, where the colon is.
TEST(JsonRead, EnvelopeLikeRecordTexts) {
  // Integer fields go by how the number is written, not by its value: 1.0 and 1e2 are refused as
  // floating point, and so is -0, which reads as -0.0. Unknown keys are skipped, even repeated
  // ones.
  const std::vector<Case> cases = {
      {R"({"d":{},"ts":5,"id":"x","t":"pong","v":1})", "", nullptr},
      {R"({"v":1,"t":"a","ts":5,"to":null,"re":7,"d":null})", "", nullptr},
      {R"({"t":"a"})", "missing field `v` at line 1 column 9", nullptr},
      {R"({"v":1,"ts":5})", "missing field `t` at line 1 column 14", nullptr},
      {R"({})", "missing field `v` at line 1 column 2", nullptr},
      {R"({"v":1,"t":"a","t":"b","ts":5,"d":1})", "duplicate field `t` at line 1 column 18", ""},
      {R"({"v":1,"x":1,"x":2,"t":"a","ts":5,"d":1})", "", nullptr},
      {R"({"v":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 10", nullptr},
      {R"({"v":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 7", nullptr},
      {R"({"v":1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 8", nullptr},
      {R"({"v":"1"})", "invalid type: string \"1\", expected u16 at line 1 column 8", nullptr},
      {R"({"v":null})", "invalid type: null, expected u16 at line 1 column 9", nullptr},
      {R"({"ts":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25", nullptr},
      {R"({"v":1,"t":"a","ts":-9223372036854775808,"d":1})", "", nullptr},
      {R"({"ts":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 9", nullptr},
      {R"({"ts":1e2})", "invalid type: floating point `100.0`, expected i64 at line 1 column 9", nullptr},
      {R"({"ts":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 8", nullptr},
      {R"({"to":5})", "invalid type: integer `5`, expected a string at line 1 column 7", nullptr},
      {R"({"t":[1]})", "invalid type: sequence, expected a string at line 1 column 5", nullptr},
      {R"({"t":{}})", "invalid type: map, expected a string at line 1 column 5", nullptr},
      {R"({"t":true})", "invalid type: boolean `true`, expected a string at line 1 column 9", nullptr},
      {"{\n\"t\":\n 1}", "invalid type: integer `1`, expected a string at line 3 column 2", nullptr},
      {R"("a\nb")", "invalid type: string \"a\\nb\", expected struct Envelope at line 1 column 6", nullptr},
      {"null", "invalid type: null, expected struct Envelope at line 1 column 4", nullptr},
      {"5", "invalid type: integer `5`, expected struct Envelope at line 1 column 1", nullptr},
      // Array form.
      {R"([1,"ping",5,null,{}])", "", nullptr},
      {R"([1,"a",5,null])", "invalid length 4, expected struct Envelope with 5 elements at line 1 column 14", nullptr},
      {R"([1,"a",5,null,{},6])", "trailing characters at line 1 column 18",
       "invalid length 6, expected fewer elements in array"},
      // Syntax.
      {"", "EOF while parsing a value at line 1 column 0", nullptr},
      {"  {\"v\":1,\"t\":\"a\",\"ts\":5,\"d\":1}\r\n\t ", "", nullptr},
      {R"({"v":1,"t":"a","ts":5,"d":1} x)", "trailing characters at line 1 column 30", nullptr},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", nullptr},
      {R"({"x":[1,})", "expected value at line 1 column 9", nullptr},
      {R"({"v":1,})", "trailing comma at line 1 column 8", nullptr},
      {R"({v:1})", "key must be a string at line 1 column 2", nullptr},
      {R"({"v":01})", "invalid number at line 1 column 7", nullptr},
      {R"({"d":tru})", "expected ident at line 1 column 9", nullptr},
      {"{\"t\":\"\xFF\"}", "invalid unicode code point at line 1 column 7", nullptr},
      {R"({"t":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12", nullptr},
  };
  check_cases(
      cases, [](const char* s) { return json::read<Envelope>(s); },
      [](const Json& j) { return json::read<Envelope>(j); });
}

// An error from read_code gets its position from the reader, and it depends on what follows:
// `{"code":"abc"}` reports column 14, the closing brace, but with another member after it the
// error is at column 13, the closing quote of the value.
TEST(JsonRead, NestedDefaultedAndCustomFields) {
  // A surplus array element is worded differently by route: the text reader stops at it with
  // "trailing characters", while the tree reader knows the whole length and reports it. Too few
  // elements read the same in both.
  const std::vector<Case> cases = {
      {R"({"code":"abcd"})", "", nullptr},
      {R"(["abcd"])", "", nullptr},
      {R"(["abcd",true,[],null,{},null])", "", nullptr},
      {R"(["abcd",true,[],null,{},null,1])", "trailing characters at line 1 column 30",
       "invalid length 7, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Hello with 6 elements at line 1 column 2", nullptr},
      {R"({"code":"abc"})", "se esperaban 4 bytes, llegaron 3 at line 1 column 14", nullptr},
      {R"({"code":"abc","assigned":true})", "se esperaban 4 bytes, llegaron 3 at line 1 column 13", nullptr},
      {R"({"code":7})", "invalid type: integer `7`, expected a string at line 1 column 10", nullptr},
      {R"({"code":"abcd","alias":null})", "", nullptr},
      {R"({"code":"abcd","alias":"xy"})", "se esperaban 4 bytes, llegaron 2 at line 1 column 28", nullptr},
      {R"({"code":"abcd","assigned":null})", "invalid type: null, expected a boolean at line 1 column 30", nullptr},
      {R"({"code":"abcd","assigned":1})", "invalid type: integer `1`, expected a boolean at line 1 column 27", nullptr},
      {R"({"code":"abcd","servers":[{"urls":["stun:a"]}]})", "", nullptr},
      {R"({"code":"abcd","servers":[{"urls":"stun:a"}]})",
       "invalid type: string \"stun:a\", expected a sequence at line 1 column 42", nullptr},
      {R"({"code":"abcd","servers":[{}]})", "missing field `urls` at line 1 column 28", nullptr},
      {R"({"code":"abcd","servers":[{"urls":[],"urls":[]}]})", "duplicate field `urls` at line 1 column 43", ""},
      {R"({"code":"abcd","servers":[5]})",
       "invalid type: integer `5`, expected struct IceServer at line 1 column 27", nullptr},
      {R"({"code":"abcd","point":[0.5,1]})", "", nullptr},
      {R"({"code":"abcd","point":[0.5]})", "invalid length 1, expected a tuple of size 2 at line 1 column 28",
       nullptr},
      {R"({"code":"abcd","point":[0.1,0.2,0.3]})", "trailing characters at line 1 column 33",
       "invalid length 3, expected fewer elements in array"},
      {R"({"code":"abcd","point":["x"]})", "invalid type: string \"x\", expected f32 at line 1 column 27", nullptr},
      {R"({"code":"abcd","point":0.5})", "invalid type: floating point `0.5`, expected a tuple of size 2 at line 1 column 26",
       nullptr},
      {R"({"code":"abcd","counts":{"a":1,"b":300}})", "invalid value: integer `300`, expected u8 at line 1 column 38",
       nullptr},
      {R"({"code":"abcd","counts":[]})", "invalid type: sequence, expected a map at line 1 column 24", nullptr},
  };
  check_cases(
      cases, [](const char* s) { return json::read<Hello>(s); }, [](const Json& j) { return json::read<Hello>(j); });
}

// Keys arrive in another order than the fields, after an unknown member with nested content that
// must be skipped whole. The integer 1 is accepted for a float.
TEST(JsonRead, ValuesLandInTheRecord) {
  auto h = json::read<Hello>(
      R"({"zz":[{"deep":[1,2]}],"counts":{"a":1,"a":2},"point":[1,-2.5],"servers":[{"urls":["u"],"username":"n"}],)"
      R"("code":"abcd","assigned":true})");
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  EXPECT_EQ(h->code, "abcd");
  EXPECT_TRUE(h->assigned);
  // Has to stop the test on a mismatch, since the next lines index servers[0].
  ASSERT_EQ(h->servers.size(), 1u);
  EXPECT_EQ(h->servers[0].urls, std::vector<std::string>{"u"});
  EXPECT_EQ(h->servers[0].username, "n");
  ASSERT_TRUE(h->point.has_value());
  EXPECT_EQ(h->point->first, 1.0f);
  EXPECT_EQ(h->point->second, -2.5f);
  EXPECT_EQ(h->counts.at("a"), 2);  // inside a map a repeated key keeps its last value
  EXPECT_FALSE(h->alias.has_value());

  auto e = json::read<Envelope>(R"({"v":65535,"t":"x","ts":-5,"to":"d","d":{"k":1,"k":[true]}})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->v, 65535);
  EXPECT_EQ(e->ts, -5);
  EXPECT_EQ(e->to, "d");
  // The repeated `k` lies inside `d`, which is kept as a tree, so the last value wins; the same
  // repetition among the record's own keys would be an error.
  EXPECT_EQ(json::write(e->d), R"({"k":[true]})");
}

TEST(JsonRead, ObjectOnlyRecordRefusesArrays) {
  auto r = json::read<ObjectOnly>(R"(["x"])");
  ASSERT_FALSE(r.has_value());
  // Column 0: the array is refused before any byte is consumed.
  EXPECT_EQ(r.error().to_string(), "invalid type: sequence, expected struct ObjectOnly at line 1 column 0");
  EXPECT_TRUE(json::read<ObjectOnly>(R"({"id":"x"})").has_value());
}

TEST(JsonRead, UnknownVariantWording) {
  EXPECT_EQ(json::unknown_variant("x", {"a"}).to_string(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::unknown_variant("x", {"a", "b"}).to_string(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json::unknown_variant("x", {"a", "b", "c"}).to_string(),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
}

// One below the i8 minimum is still an integer, so -129 is out of range. One above the u64 maximum
// no longer fits an integer and is parsed as floating point, so the error speaks of the type
// instead.
TEST(JsonRead, IntegerRangesAndFloats) {
  EXPECT_EQ(*json::read<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::read<std::uint64_t>("18446744073709551616").error().to_string(),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(json::read<std::int8_t>("-129").error().to_string(),
            "invalid value: integer `-129`, expected i8 at line 1 column 4");
  EXPECT_EQ(*json::read<float>("3"), 3.0f);
  // Underflow is accepted and gives zero (negative zero compares equal to 0.0), whereas the
  // overflow of 1e400 is an error.
  EXPECT_EQ(*json::read<double>("-1e-400"), 0.0);
  EXPECT_EQ(json::read<double>("1e400").error().to_string(), "number out of range at line 1 column 5");
  EXPECT_EQ(json::read<std::vector<std::uint8_t>>("[1,2,]").error().to_string(),
            "trailing comma at line 1 column 6");
}

TEST(JsonParse, TreeRules) {
  auto dup = json::parse(R"({"k":1,"k":{"a":2}})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(json::write(*dup), R"({"k":{"a":2}})");

  auto pair = json::parse(R"(["\ud83d\ude00","\u00e9\/"])");
  ASSERT_TRUE(pair.has_value());
  // The two escapes form one surrogate pair, U+1F600, which takes four bytes in UTF-8.
  EXPECT_EQ((*pair)[0], "\xF0\x9F\x98\x80");
  EXPECT_EQ((*pair)[1], "\xC3\xA9/");

  auto big = json::parse("[18446744073709551615,-9223372036854775808,1.5]");
  ASSERT_TRUE(big.has_value());
  // The full unsigned and signed 64-bit ranges must survive as integers; as doubles these extremes
  // would not all be exact.
  EXPECT_TRUE((*big)[0].is_number_unsigned());
  EXPECT_TRUE((*big)[1].is_number_integer());
  EXPECT_TRUE((*big)[2].is_number_float());

  EXPECT_EQ(json::parse("\xEF\xBB\xBF[]").error().to_string(), "expected value at line 1 column 1");
  // A high surrogate needs a second escape right after it; column 9 is the quote found instead.
  EXPECT_EQ(json::parse(R"(["\ud800"])").error().to_string(), "unexpected end of hex escape at line 1 column 9");
  EXPECT_EQ(json::parse("[\"a\x01\"]").error().to_string(),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4");
}

// A value kept as the text it came in; the keys an object repeats.
TEST(JsonParse, RawMembersAndRepeatedKeys) {
  const std::string text = R"( {"t":"x", "d" : {"z":1,"n":[1.50,1e3,12345678901234567890123] ,"s":"\u00e9"},"d2":null} )";
  // The slice is returned byte for byte: 1.50 keeps its zero, the long number its digits, and the
  // space before the comma and the escape stay. Parsing and writing again would lose these.
  EXPECT_EQ(json::raw_member(text, {"d"}), R"({"z":1,"n":[1.50,1e3,12345678901234567890123] ,"s":"\u00e9"})");
  EXPECT_EQ(json::raw_member(text, {"d", "n"}), "[1.50,1e3,12345678901234567890123]");
  // A member holding null gives the text "null", which stays distinct from nullopt for a member
  // that is absent.
  EXPECT_EQ(json::raw_member(text, {"d2"}), "null");
  EXPECT_EQ(json::raw_member(text, {"falta"}), std::nullopt);
  EXPECT_EQ(json::raw_member(text, {"t", "x"}), std::nullopt);  // "t" is no object
  EXPECT_EQ(json::raw_member("[1]", {"d"}), std::nullopt);
  EXPECT_EQ(json::raw_member(R"({"k":1,"k":[2]})", {"k"}), "[2]");  // the value parse() keeps

  // Only the outermost object counts, so the inner `c` is left out, and `a`, present three times,
  // is listed once.
  EXPECT_EQ(json::repeated_keys(R"({"a":1,"b":{"c":1,"c":2},"a":2,"b":3,"a":4})"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json::repeated_keys(R"({"a":1})"), std::vector<std::string>{});
  EXPECT_EQ(json::repeated_keys(R"(["a","a"])"), std::vector<std::string>{});
}

TEST(JsonParse, DepthLimit) {
  auto nest = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  EXPECT_TRUE(json::parse(nest(json::max_depth)).has_value());
  // The bracket that goes over the limit is the 129th, so the limit is 128 levels.
  EXPECT_EQ(json::parse(nest(json::max_depth + 1)).error().to_string(),
            "recursion limit exceeded at line 1 column 129");
  // Skipped members count too.
  std::string deep = "{\"x\":" + nest(json::max_depth) + ",\"v\":1}";
  // The outer object uses one level, so the 128th bracket of the skipped value is already too
  // deep: 5 bytes before it plus 128 give column 133.
  EXPECT_EQ(json::read<Envelope>(deep).error().to_string(), "recursion limit exceeded at line 1 column 133");
  EXPECT_FALSE(json::parse(nest(100000)).has_value());
}

TEST(JsonParse, CommandsAreBoundedBeforeParsing) {
  // Exactly at the bound a command is parsed; one byte more is refused without being read.
  std::string at_bound = "\"" + std::string(json::max_command_bytes - 2, 'a') + "\"";
  ASSERT_EQ(at_bound.size(), json::max_command_bytes);
  EXPECT_TRUE(json::parse_command(at_bound));
  // Made of opening brackets only, so that a parser run before the size check would report the
  // nesting instead of the size.
  auto over = json::parse_command(std::string(json::max_command_bytes + 1, '['));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "la orden de 1048577 bytes supera el máximo de 1048576");
  EXPECT_TRUE(json::check_command_size(json::max_command_bytes));
  // Inside the bound the usual rules hold: a deep nesting is refused, not recursed into.
  EXPECT_FALSE(json::parse_command(std::string(json::max_command_bytes, '[')));
}

TEST(JsonWrite, CompactSortedUnescaped) {
  Json j = {{"zeta", 1}, {"alpha", "ñandú \"q\" \\ \n\x01\x7f"}, {"Beta", nullptr}, {"list", {true, -3, 2.5}}};
  // Keys sort by byte value, which puts "Beta" before "alpha". Control characters below 0x20 are
  // escaped, but 0x7f and ñ go out as they are.
  EXPECT_EQ(json::write(j), "{\"Beta\":null,\"alpha\":\"ñandú \\\"q\\\" \\\\ \\n\\u0001\x7f\",\"list\":[true,-3,2.5],\"zeta\":1}");

  // This type keeps insertion order, so `tipo` stays first and `b` comes before `a`.
  json::OrderedJson o;
  o["tipo"] = "progreso";
  o["b"] = 1;
  o["a"] = json::f32(0.25f);
  EXPECT_EQ(json::write(o), R"({"tipo":"progreso","b":1,"a":0.25})");

  // Invalid UTF-8 cannot make the writer fail: the bad bytes become U+FFFD.
  EXPECT_EQ(json::write(Json("a\xFF" "b\xC3")), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  // One per bad byte, where a lossy conversion would put one for the whole truncated sequence.
  EXPECT_EQ(json::write(Json("\xE2\x82" "z")), "\"\xEF\xBF\xBD\xEF\xBF\xBD" "z\"");
}

// A float must be written with the shortest digits that identify it as a float. Widened to double,
// 0.1f would print as 0.10000000149011612; json::f32 is what avoids that. Whole values keep ".0",
// very large or small ones take an exponent, and NaN and infinity become null because JSON has no
// form for them.
TEST(JsonWrite, Floats) {
  struct F {
    float in;
    const char* out;
  };
  for (const F& f : std::vector<F>{{0.1f, "0.1"},
                                   {3.0f, "3.0"},
                                   {-2.0f, "-2.0"},
                                   {0.0f, "0.0"},
                                   {1.0f / 3.0f, "0.33333334"},
                                   {16777216.0f, "16777216.0"},
                                   {1e20f, "1e20"},
                                   {1e-7f, "1e-7"},
                                   {std::numeric_limits<float>::quiet_NaN(), "null"},
                                   {std::numeric_limits<float>::infinity(), "null"}}) {
    SCOPED_TRACE(f.out);
    EXPECT_EQ(json::write(json::f32(f.in)), f.out);
  }
  EXPECT_EQ(json::write(Json(0.1)), "0.1");
  EXPECT_EQ(json::write(Json(1e300)), "1e300");
  EXPECT_EQ(json::write(Json(123456.789)), "123456.789");
  EXPECT_EQ(json::write(Json(0.000123)), "0.000123");
  EXPECT_EQ(json::write(Json(std::nan(""))), "null");
  // Written floats read back to the same value.
  EXPECT_EQ(*json::read<float>(json::write(json::f32(1.0f / 3.0f))), 1.0f / 3.0f);
}

}  // namespace
