/*
 * Checks UTF-8 decoding, validation, encoding, lossy repair and boundary finding against inputs
 * with known results. The shared table step_cases feeds both the decoder and the validator, so a
 * new row is tried at offset 0, further into a text and inside a longer one. A malformed sequence
 * consumes its maximal subpart in next, while lead_length goes by the announced length, so C0 AF
 * counts 1 in the first and 2 in the second.
 */
#include "vostel/runtime/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace utf8 = vostel::utf8;

struct StepCase {
  const char* what;
  std::string in;
  // U+FFFD in the malformed rows; valid is what tells them from a U+FFFD really present in the
  // text.
  char32_t cp;
  // Bytes consumed, which may be fewer than the input holds: E2 82 z consumes 2 of 3, so decoding
  // resumes at the z.
  std::size_t len;
  bool valid;
};

// Every form of the first sequence: well-formed at each length and its bounds, and each kind of
// malformed one with how many bytes it consumes (the maximal subpart).
const std::vector<StepCase> step_cases = {
    {"ASCII", "A", U'A', 1, true},
    {"NUL", std::string(1, '\0'), 0, 1, true},
    {"2 bytes, lowest", "\xC2\x80", 0x80, 2, true},
    {"2 bytes", "\xC3\xA9z", 0xE9, 2, true},
    {"2 bytes, highest", "\xDF\xBF", 0x7FF, 2, true},
    {"3 bytes, lowest", "\xE0\xA0\x80", 0x800, 3, true},
    {"3 bytes", "\xE2\x82\xAC", 0x20AC, 3, true},
    {"3 bytes, below the surrogates", "\xED\x9F\xBF", 0xD7FF, 3, true},
    {"3 bytes, above the surrogates", "\xEE\x80\x80", 0xE000, 3, true},
    {"3 bytes, highest", "\xEF\xBF\xBF", 0xFFFF, 3, true},
    {"4 bytes, lowest", "\xF0\x90\x80\x80", 0x10000, 4, true},
    {"4 bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
    {"4 bytes, highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
    {"lone continuation, lowest", "\x80", 0xFFFD, 1, false},
    {"lone continuation, highest", "\xBF\xBF", 0xFFFD, 1, false},
    {"overlong 2 bytes (C0)", "\xC0\xAF", 0xFFFD, 1, false},
    {"overlong 2 bytes (C1)", "\xC1\xBF", 0xFFFD, 1, false},
    {"overlong 3 bytes", "\xE0\x9F\xBF", 0xFFFD, 1, false},
    {"overlong 4 bytes", "\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
    {"surrogate", "\xED\xA0\x80", 0xFFFD, 1, false},
    {"last surrogate", "\xED\xBF\xBF", 0xFFFD, 1, false},
    {"above U+10FFFF (F4)", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
    {"above U+10FFFF (F5)", "\xF5\x80\x80\x80", 0xFFFD, 1, false},
    {"never a lead byte", "\xFF", 0xFFFD, 1, false},
    {"truncated 2 bytes", "\xC3", 0xFFFD, 1, false},
    {"truncated 3 bytes after 2", "\xE2\x82", 0xFFFD, 2, false},
    {"truncated 4 bytes after 3", "\xF0\x9F\x98", 0xFFFD, 3, false},
    {"2 bytes cut by ASCII", "\xC3z", 0xFFFD, 1, false},
    {"3 bytes cut by ASCII", "\xE2\x82z", 0xFFFD, 2, false},
    {"4 bytes cut by a lead byte", "\xF0\x9F\x98\xC3\xA9", 0xFFFD, 3, false},
};

TEST(Utf8, NextStepsOverOneSequence) {
  for (const auto& c : step_cases) {
    SCOPED_TRACE(c.what);
    const utf8::Step st = utf8::next(c.in, 0);
    EXPECT_EQ(st.cp, c.cp);
    EXPECT_EQ(st.len, c.len);
    EXPECT_EQ(st.valid, c.valid);
    // The same sequence further into a text is read alike.
    const utf8::Step later = utf8::next("ab" + c.in, 2);
    EXPECT_EQ(later.len, c.len);
    EXPECT_EQ(later.valid, c.valid);
    // A text is valid exactly when every sequence is: a malformed one anywhere spoils it.
    if (c.len == c.in.size()) {
      // The guard is needed because c.valid describes the first sequence and says nothing of bytes
      // left after it.
      EXPECT_EQ(utf8::valid("x" + c.in + "y"), c.valid);
    }
    if (!c.valid) {
      // Nothing follows the input here, so a truncated row such as C3 meets the end of the text
      // and must still be rejected.
      EXPECT_FALSE(utf8::valid("x" + c.in));
    }
  }
  EXPECT_TRUE(utf8::valid(""));
}

TEST(Utf8, AppendRoundTripsEveryLength) {
  // Both sides of each change of length (7F/80, 7FF/800, FFFF/10000) and of the surrogate gap
  // (D7FF/E000). FFFD is listed because, properly encoded, it must decode as valid.
  for (char32_t cp : {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    std::string out = "x";
    utf8::append(out, cp);
    const utf8::Step st = utf8::next(out, 1);
    EXPECT_TRUE(st.valid);
    EXPECT_EQ(st.cp, cp);
    // Appending 0x800 grows out from 1 to 4 bytes, so the step must be 3.
    EXPECT_EQ(st.len, out.size() - 1);
  }
}

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
  // Some literals are split because a hex escape takes in the hex digits after it: FF followed
  // directly by b would be read as one escape.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xC3\xA9 \xF0\x9F\x98\x80", "a\xC3\xA9 \xF0\x9F\x98\x80"},  // well-formed text is kept
      {"a\xFF" "b\xE2\x82.txt", "a\uFFFDb\uFFFD.txt"},                // truncated: one U+FFFD
      {"\xF0\x9F\x98" "A", "\uFFFD" "A"},
      {"\x80\x80", "\uFFFD\uFFFD"},                                   // each lone continuation byte
      {"\xC0\xAF", "\uFFFD\uFFFD"},                                   // overlong: the lead, then its tail
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},                         // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},               // above U+10FFFF
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8::lossy(in), out) << in;
}

TEST(Utf8, LeadLengthTrustsTheLeadByteOnly) {
  struct Case {
    std::string in;
    // The length is capped by the bytes left: F0 at offset 2 of a 4-byte text announces 4 but
    // yields 2.
    std::size_t at, len;
  };
  const Case cases[] = {
      {"a", 0, 1},
      {"\x80", 0, 1},                  // continuation
      {"\xC0\xAF", 0, 2},              // overlong counts as its announced length
      {"\xC3\xA9", 0, 2},
      {"\xE2\x80 abc", 0, 3},          // the space after a truncated lead is swallowed
      {"\xED\xA0\x80", 0, 3},          // surrogate
      {"\xF0\x9F\x98\x80", 0, 4},
      {"\xFF\xFF\xFF\xFF\xFF", 0, 4},  // F8-FF read as 4
      {"ab\xF0\x9F", 2, 2},            // cut at the end
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::lead_length(c.in, c.at), c.len) << c.in;
}

TEST(Utf8, LastBoundaryBacksOutOfASequence) {
  struct Case {
    const char* what;
    std::string in;
    // The floor is exclusive: a boundary counts if it lies above it, otherwise the cut stays at
    // end. For ab C3 A9 c with end 3, backing out reaches 2, which floor 1 accepts and floor 2
    // turns into a hard cut at 3. An end past the text is first reduced to its size.
    std::size_t end, floor, boundary;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"already on a boundary", "a\xC3\xA9" "b", 3, 0, 3},
      {"inside 2 bytes", "a\xC3\xA9" "b", 2, 0, 1},
      {"inside 4 bytes, first tail byte", "x" + emoji + "y", 2, 0, 1},
      {"inside 4 bytes, last tail byte", "x" + emoji + "y", 4, 0, 1},
      {"end of the text", "a\xC3\xA9", 3, 0, 3},
      {"past the end of the text", "a\xC3\xA9", 9, 0, 3},
      {"past the end, the text ends inside", "a\xC3", 9, 0, 2},
      {"would leave the piece empty: hard cut", emoji + "y", 3, 0, 3},
      {"floor is honoured: hard cut", "ab\xC3\xA9" "c", 3, 2, 3},
      {"just above the floor", "ab\xC3\xA9" "c", 3, 1, 2},
      {"more than three tail bytes: hard cut", "x\x80\x80\x80\x80\x80", 5, 0, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::last_boundary(c.in, c.end, c.floor), c.boundary) << c.what;
}

}  // namespace
