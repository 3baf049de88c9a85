// The strict JSON reader: value trees, and typed reads from text and from trees.
// Invariants: a parsed tree writes to a text that parses back to the same tree; whatever the
// typed reader accepts from text, the tree parser accepts too, and reading the tree gives the
// same value (the text reader is the stricter one: it refuses duplicate keys).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "vostel/runtime/json.hpp"

namespace {

namespace json = vostel::json;

struct Inner {
  std::uint8_t a = 0;
  std::optional<std::int16_t> b;
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Sample {
  bool flag = false;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  double f = 0;
  std::string s;
  std::optional<std::string> o;
  std::vector<Inner> items;
  std::map<std::string, std::uint16_t> m;
  json::Json any;
  std::uint64_t d = 7;
  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace

template <>
struct vostel::json::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = json::fields(json::field("a", &Inner::a), json::field("b", &Inner::b));
};

template <>
struct vostel::json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = json::fields(
      json::field("flag", &Sample::flag), json::field("u32", &Sample::u32), json::field("i64", &Sample::i64),
      json::field("f", &Sample::f), json::field("s", &Sample::s), json::field("o", &Sample::o),
      json::field("items", &Sample::items), json::field("m", &Sample::m), json::field("any", &Sample::any),
      json::field("d", &Sample::d, json::defaulted));
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vostel::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto tree = json::parse(text);
  if (tree) {
    const std::string written = json::write(*tree);
    auto again = json::parse(written);
    check(again.has_value(), "written tree parses");
    check(*again == *tree, "written tree parses to the same tree");
    check(json::write(*again) == written, "writing is stable");
  }

  auto typed = json::read<Sample>(text);
  if (typed) {
    check(tree.has_value(), "typed text accepted implies tree accepted");
    auto from_tree = json::read<Sample>(*tree);
    check(from_tree.has_value(), "typed text accepted implies typed tree accepted");
    check(*from_tree == *typed, "typed text and typed tree agree");
  } else {
    (void)typed.error().to_string();
  }
  if (tree) {
    auto from_tree = json::read<Sample>(*tree);
    if (!from_tree) (void)from_tree.error().to_string();
    auto v = json::read<std::vector<std::optional<std::int32_t>>>(*tree);
    (void)v;
  }
  (void)json::read<std::map<std::string, std::vector<std::uint8_t>>>(text);
  return 0;
}
