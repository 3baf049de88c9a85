#include "vostel/runtime/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\nabc\n", "abc"},
      {"\xc2\xa0" "abc" "\xe3\x80\x80", "abc"},      // no-break space, ideographic space
      {"\xe2\x80\xa8" "a b" "\xe2\x80\x8a", "a b"},  // line separator, hair space
      {"\xe2\x80\x8b" "abc", "\xe2\x80\x8b" "abc"},  // zero-width space is not white space
      {"", ""},
      {"  ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vostel::text::trim_white_space(in), out);
}

}  // namespace
