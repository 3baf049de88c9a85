// The progress events written here and the ones the page reads name the same set, read from the
// page's source: an event the page would drop as unknown, or a reader of an event nothing sends,
// is caught here.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "vostel/viewer_core/progress.hpp"

namespace vostel::viewer_core {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The "tipo" of every alternative of ProgressEvent.
std::set<std::string> written_tags() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::set<std::string>{event_tag(ProgressEvent(std::in_place_index<I>))...};
  }(std::make_index_sequence<std::variant_size_v<ProgressEvent>>{});
}

// The keys of the page's `READERS` table (one per event it decodes), each at the table's first
// level of indentation.
std::set<std::string> page_tags(const std::string& source) {
  std::set<std::string> tags;
  const auto begin = source.find("const READERS");
  if (begin == std::string::npos) return tags;
  const auto end = source.find("\n};", begin);
  const std::string table = source.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  const std::regex key(R"(\n  ([a-z_]+)\s*:)");
  for (std::sregex_iterator it(table.begin(), table.end(), key), stop; it != stop; ++it) tags.insert((*it)[1]);
  return tags;
}

TEST(PageEvents, ReadingTheTableTakesItsOwnKeysOnly) {
  const std::string source = R"(
const other = { fuera: 1 };
const READERS: { [T in EventTag]: Readers<Omit<Member<T>, 'tipo'>> } = {
  paso: { id: key, estado: text },
  transferencia: {
    transfer_id: text,
  },
  // A comment: no key.
  fin: { ok: (v) => v !== false },
};
const after = { despues: 2 };
)";
  EXPECT_EQ(page_tags(source), (std::set<std::string>{"paso", "transferencia", "fin"}));
}

TEST(PageEvents, ThePageReadsEveryEventWrittenAndNoOther) {
  const std::string source = read_text(VOSTEL_PAGE_EVENTS_TS);
  ASSERT_FALSE(source.empty()) << "cannot read " << VOSTEL_PAGE_EVENTS_TS;
  const std::set<std::string> page = page_tags(source);
  const std::set<std::string> written = written_tags();
  ASSERT_EQ(written.size(), std::variant_size_v<ProgressEvent>) << "two events share a \"tipo\"";
  for (const auto& tag : written) EXPECT_TRUE(page.contains(tag)) << "the page has no reader for `" << tag << "`";
  for (const auto& tag : page) EXPECT_TRUE(written.contains(tag)) << "the page reads `" << tag << "`, which nothing writes";
}

}  // namespace
}  // namespace vostel::viewer_core
