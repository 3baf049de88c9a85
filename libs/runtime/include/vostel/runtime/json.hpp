#pragma once
// Strict JSON: value trees, compact writing and declarative typed readers.
//
//   struct IceServer {
//     std::vector<std::string> urls;
//     std::optional<std::string> username;         // absent or null: none
//     std::uint32_t ttl = 0;                        // json::defaulted: absent keeps 0
//   };
//   template <> struct vostel::json::Record<IceServer> {
//     static constexpr std::string_view name = "IceServer";   // "struct IceServer"
//     static constexpr auto fields = json::fields(
//         json::field("urls", &IceServer::urls),
//         json::field("username", &IceServer::username),
//         json::field("ttl", &IceServer::ttl, json::defaulted));
//     // static constexpr bool array_form = false;  // refuse [urls, username, ttl]
//   };
//
//   Result<IceServer> a = json::read<IceServer>(text);  // from text: duplicate keys refused,
//                                                       // errors end in " at line L column C"
//   Result<IceServer> b = json::read<IceServer>(tree);  // from a parsed tree: bare reader texts
//
// A field may take its own reader: any callable `Result<M>(const Json&)` (or `Result<V>` for a
// member `std::optional<V>`, null and absence then being none), e.g. a fixed-length base64 text:
//   json::field("nonce", &Hello::nonce, read_b64_16)
// Its error text is passed on as it is (from text, with the position added).
//
// Reader texts follow the usual wording: "missing field `x`", "duplicate field `x`",
// "invalid type: string \"a\", expected u32", "invalid value: integer `300`, expected u8",
// "invalid length 2, expected struct X with 4 elements", "trailing characters".
// Nothing here throws.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vostel/runtime/error.hpp"

namespace vostel::json {

using Json = nlohmann::json;                 // objects keep their keys in byte order
using OrderedJson = nlohmann::ordered_json;  // objects keep insertion order

// Arrays and objects nest at most this deep (the outermost value counts as 1).
inline constexpr int max_depth = 128;

// ---------------------------------------------------------------------------------------------
// Writing

// Compact text: no blanks, UTF-8 unescaped (only '"', '\\' and controls below U+0020 are
// escaped). Floating-point numbers take their shortest round-trip form ("1.0", "0.1", "1e20");
// non-finite ones are written as null. Invalid UTF-8 inside strings is replaced by U+FFFD.
std::string write(const Json& value);
std::string write(const OrderedJson& value);

// A 32-bit float as a JSON number that writes in the float's shortest form (0.1f gives "0.1",
// not "0.10000000149011612"); non-finite values give null.
Json f32(float value);

// Shortest round-trip text of a double in the layout used by write() ("1.0", "1.5e300"),
// "NaN", "inf" or "-inf" when non-finite.
std::string number_text(double value);

// ---------------------------------------------------------------------------------------------
// Value trees

// One JSON value (white space around it allowed). A key repeated inside an object keeps its
// last value. A byte-order mark, invalid UTF-8 in strings, lone surrogates and nesting deeper
// than max_depth are refused. Errors end in " at line L column C".
Result<Json> parse(std::string_view text);

// A user's command with its arguments (a line on standard input, a call from the page) is
// refused above this size before it is parsed: a parsed tree costs dozens of times its text.
inline constexpr std::size_t max_command_bytes = 1024 * 1024;

// Fails with "la orden de {n} bytes supera el máximo de 1048576" when `bytes` is above
// max_command_bytes.
Status check_command_size(std::size_t bytes);

// check_command_size of the text, then parse.
Result<Json> parse_command(std::string_view text);

// The value under `path` (keys of nested objects, at least one) exactly as it stands in `text`,
// which must be one valid JSON text: key order, white space and number forms as written. None
// when a key is missing or an enclosing value is no object. Of a repeated key, the last value
// (the one parse() keeps).
std::optional<std::string_view> raw_member(std::string_view text, std::initializer_list<std::string_view> path);

// The keys that the object `text` holds more than once at its top level, each once, in the order
// in which they repeat; none when `text` is no object. A tree keeps only such a key's last value.
std::vector<std::string> repeated_keys(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Reader texts, for custom field readers

// How a found value is named in "invalid type" and "invalid value": null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string unexpected(const Json& found);

Error invalid_type(std::string_view unexpected, std::string_view expected);
Error invalid_type(const Json& found, std::string_view expected);
Error invalid_value(std::string_view unexpected, std::string_view expected);
Error invalid_value(const Json& found, std::string_view expected);
// (Texts are never taken for JSON values.)
inline Error invalid_type(const std::string& u, std::string_view e) { return invalid_type(std::string_view(u), e); }
inline Error invalid_type(const char* u, std::string_view e) { return invalid_type(std::string_view(u), e); }
inline Error invalid_value(const std::string& u, std::string_view e) { return invalid_value(std::string_view(u), e); }
inline Error invalid_value(const char* u, std::string_view e) { return invalid_value(std::string_view(u), e); }
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
// For string-valued enumerations: "unknown variant `x`, expected `a` or `b`" (one of `a`, `b`, `c`).
Error unknown_variant(std::string_view found, std::initializer_list<std::string_view> variants);

// ---------------------------------------------------------------------------------------------
// Text cursor used by the typed readers (one pass over the text, no tree built).

struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

std::string unexpected(const Number& found);

class Text {
public:
  explicit Text(std::string_view text) : s_(text) {}

  // Skips white space; the next byte, or -1 at the end of the text.
  int peek();

  // Errors positioned at the last consumed byte / at the next byte.
  Error error(std::string_view message) const;
  Error peek_error(std::string_view message) const;

  // A reader error not yet positioned: the enclosing value places it once it has closed.
  std::unexpected<Error> unplaced(Error e);
  bool has_unplaced() const { return unplaced_; }
  Error place(const Error& e);

  Status null_value();
  Result<bool> boolean();
  Result<Number> number();
  Status string(std::string& out);
  // Consumes a scalar (or nothing for '[' and '{') and reports it as the wrong type.
  Error invalid_type(std::string_view expected);

  Status enter();  // consumes '[' or '{', counting depth
  // Object members: key then colon(); false at '}' (left in place).
  Result<bool> next_key(bool& first, std::string& key);
  Status colon();
  // Array elements: false at ']' (left in place).
  Result<bool> next_element(bool& first);
  Status end_array();   // consumes ']'; a further element is "trailing characters"
  Status end_object();  // consumes '}'

  Status skip();              // a well-formed value, discarded
  Status value(Json& out);    // a value tree
  Status finish();            // only white space may follow

  std::size_t offset() const { return i_; }  // bytes consumed so far (after peek(): where the next value starts)

private:
  Error at(std::string_view message, std::size_t index) const;

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_ = max_depth;
  bool unplaced_ = false;
};

// ---------------------------------------------------------------------------------------------
// Typed readers

// Specialise Record<T> (see the example above) to make T readable.
template <class T>
struct Record;

// Reader<T>: `expected()`, `from_json(const Json&, T&)`, `from_text(Text&, T&)`.
template <class T, class = void>
struct Reader;

struct Defaulted {};
// Marks a field that may be absent (and left out at the end of the array form); absence keeps
// the member's initial value. Null is still refused unless the member is a std::optional.
inline constexpr Defaulted defaulted{};

struct NoReader {};

template <class C, class M, class R>
struct Field {
  std::string_view name;
  M C::*member;
  bool is_defaulted;
  R reader;
};

template <class C, class M>
constexpr Field<C, M, NoReader> field(std::string_view name, M C::*member) {
  return {name, member, false, {}};
}
template <class C, class M>
constexpr Field<C, M, NoReader> field(std::string_view name, M C::*member, Defaulted) {
  return {name, member, true, {}};
}
template <class C, class M, class R>
  requires(!std::is_same_v<R, Defaulted>)
constexpr Field<C, M, R> field(std::string_view name, M C::*member, R reader) {
  return {name, member, false, reader};
}
template <class C, class M, class R>
constexpr Field<C, M, R> field(std::string_view name, M C::*member, Defaulted, R reader) {
  return {name, member, true, reader};
}

template <class... F>
constexpr std::tuple<F...> fields(F... f) {
  return std::tuple<F...>(f...);
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept record = requires { Record<T>::fields; Record<T>::name; };

template <class T>
constexpr bool array_form() {
  if constexpr (requires { Record<T>::array_form; }) return Record<T>::array_form;
  else return true;
}

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

Number number_of(const Json& j);

// Range-checks an integer; the error is unplaced (no position).
template <class T>
inline std::optional<Error> integer_from(const Number& n, T& out) {
  using L = std::numeric_limits<T>;
  switch (n.kind) {
    case Number::Kind::Float:
      return invalid_type(unexpected(n), integer_name<T>());
    case Number::Kind::Unsigned:
      if (n.u > static_cast<std::uint64_t>(L::max())) return invalid_value(unexpected(n), integer_name<T>());
      out = static_cast<T>(n.u);
      return std::nullopt;
    case Number::Kind::Signed:
      if constexpr (std::is_unsigned_v<T>) {
        return invalid_value(unexpected(n), integer_name<T>());
      } else {
        if (n.i < static_cast<std::int64_t>(L::min()) || n.i > static_cast<std::int64_t>(L::max()))
          return invalid_value(unexpected(n), integer_name<T>());
        out = static_cast<T>(n.i);
        return std::nullopt;
      }
  }
  return std::nullopt;
}

template <class T>
double float_of(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return static_cast<double>(n.u);
    case Number::Kind::Signed: return static_cast<double>(n.i);
    case Number::Kind::Float: return n.f;
  }
  return 0;
}

// Closes a container after its body failed with an unplaced error and places that error there.
inline std::unexpected<Error> place_after(Text& t, const Error& e, bool object) {
  if (!t.has_unplaced()) return std::unexpected(e);
  (void)(object ? t.end_object() : t.end_array());
  return std::unexpected(t.place(e));
}

}  // namespace detail

template <>
struct Reader<bool> {
  static std::string_view expected() { return "a boolean"; }
  static Status from_json(const Json& j, bool& out) {
    if (!j.is_boolean()) return fail(invalid_type(j, expected()));
    out = j.get<bool>();
    return {};
  }
  static Status from_text(Text& t, bool& out) {
    int c = t.peek();
    if (c != 't' && c != 'f') return fail(t.invalid_type(expected()));
    auto b = t.boolean();
    if (!b) return fail(b.error());
    out = *b;
    return {};
  }
};

template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string_view expected() { return detail::integer_name<T>(); }
  static Status from_json(const Json& j, T& out) {
    if (!j.is_number()) return fail(invalid_type(j, expected()));
    if (auto e = detail::integer_from(detail::number_of(j), out)) return fail(*e);
    return {};
  }
  static Status from_text(Text& t, T& out) {
    int c = t.peek();
    if (c != '-' && (c < '0' || c > '9')) return fail(t.invalid_type(expected()));
    auto n = t.number();
    if (!n) return fail(n.error());
    if (auto e = detail::integer_from(*n, out)) return fail(t.error(e->message()));
    return {};
  }
};

template <class T>
struct Reader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::string_view expected() { return sizeof(T) == 4 ? "f32" : "f64"; }
  static Status from_json(const Json& j, T& out) {
    if (!j.is_number()) return fail(invalid_type(j, expected()));
    out = static_cast<T>(detail::float_of<T>(detail::number_of(j)));
    return {};
  }
  static Status from_text(Text& t, T& out) {
    int c = t.peek();
    if (c != '-' && (c < '0' || c > '9')) return fail(t.invalid_type(expected()));
    auto n = t.number();
    if (!n) return fail(n.error());
    out = static_cast<T>(detail::float_of<T>(*n));
    return {};
  }
};

template <>
struct Reader<std::string> {
  static std::string_view expected() { return "a string"; }
  static Status from_json(const Json& j, std::string& out) {
    if (!j.is_string()) return fail(invalid_type(j, expected()));
    out = j.get_ref<const std::string&>();
    return {};
  }
  static Status from_text(Text& t, std::string& out) {
    if (t.peek() != '"') return fail(t.invalid_type(expected()));
    return t.string(out);
  }
};

// Any value, kept as a tree (a key repeated inside keeps its last value).
template <>
struct Reader<Json> {
  static std::string_view expected() { return "any valid JSON value"; }
  static Status from_json(const Json& j, Json& out) {
    out = j;
    return {};
  }
  static Status from_text(Text& t, Json& out) { return t.value(out); }
};

template <class T>
struct Reader<std::optional<T>> {
  static auto expected() { return Reader<T>::expected(); }
  static Status from_json(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    return Reader<T>::from_json(j, out.emplace());
  }
  static Status from_text(Text& t, std::optional<T>& out) {
    if (t.peek() == 'n') {
      out.reset();
      return t.null_value();
    }
    return Reader<T>::from_text(t, out.emplace());
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static std::string_view expected() { return "a sequence"; }
  static Status from_json(const Json& j, std::vector<T>& out) {
    if (!j.is_array()) return fail(invalid_type(j, expected()));
    out.clear();
    out.reserve(j.size());
    for (const Json& e : j) {
      if (auto st = Reader<T>::from_json(e, out.emplace_back()); !st) return st;
    }
    return {};
  }
  static Status from_text(Text& t, std::vector<T>& out) {
    if (t.peek() != '[') return fail(t.invalid_type(expected()));
    if (auto st = t.enter(); !st) return st;
    out.clear();
    bool first = true;
    for (;;) {
      auto more = t.next_element(first);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (auto st = Reader<T>::from_text(t, out.emplace_back()); !st) return detail::place_after(t, st.error(), false);
    }
    return t.end_array();
  }
};

template <class T>
struct Reader<std::map<std::string, T>> {
  static std::string_view expected() { return "a map"; }
  static Status from_json(const Json& j, std::map<std::string, T>& out) {
    if (!j.is_object()) return fail(invalid_type(j, expected()));
    out.clear();
    for (const auto& [k, v] : j.items()) {
      if (auto st = Reader<T>::from_json(v, out[k]); !st) return st;
    }
    return {};
  }
  static Status from_text(Text& t, std::map<std::string, T>& out) {
    if (t.peek() != '{') return fail(t.invalid_type(expected()));
    if (auto st = t.enter(); !st) return st;
    out.clear();
    bool first = true;
    std::string key;
    for (;;) {
      auto more = t.next_key(first, key);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (auto st = t.colon(); !st) return st;
      T v{};
      if (auto st = Reader<T>::from_text(t, v); !st) return detail::place_after(t, st.error(), true);
      out.insert_or_assign(key, std::move(v));
    }
    return t.end_object();
  }
};

namespace detail {

template <class Tuple, std::size_t... I>
Status tuple_from_json(const Json& j, Tuple& out, std::string_view expected, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  Status st;
  std::size_t index = 0;
  auto one = [&](auto& slot) {
    if (!st) return;
    if (index >= j.size()) {
      st = fail(invalid_length(index, expected));
      return;
    }
    st = Reader<std::remove_cvref_t<decltype(slot)>>::from_json(j[index], slot);
    ++index;
  };
  (one(std::get<I>(out)), ...);
  if (!st) return st;
  if (j.size() > n) return fail(invalid_length(j.size(), "fewer elements in array"));
  return {};
}

template <class Tuple, std::size_t... I>
Status tuple_from_text(Text& t, Tuple& out, std::string_view expected, std::index_sequence<I...>) {
  if (auto st = t.enter(); !st) return st;
  Status st;
  std::size_t index = 0;
  bool first = true;
  auto one = [&](auto& slot) {
    if (!st) return;
    auto more = t.next_element(first);
    if (!more) {
      st = fail(more.error());
      return;
    }
    if (!*more) {
      st = t.unplaced(invalid_length(index, expected));
      return;
    }
    st = Reader<std::remove_cvref_t<decltype(slot)>>::from_text(t, slot);
    ++index;
  };
  (one(std::get<I>(out)), ...);
  if (!st) return place_after(t, st.error(), false);
  return t.end_array();
}

}  // namespace detail

template <class... T>
struct Reader<std::tuple<T...>> {
  static std::string expected() { return "a tuple of size " + std::to_string(sizeof...(T)); }
  static Status from_json(const Json& j, std::tuple<T...>& out) {
    if (!j.is_array()) return fail(invalid_type(j, expected()));
    return detail::tuple_from_json(j, out, expected(), std::index_sequence_for<T...>{});
  }
  static Status from_text(Text& t, std::tuple<T...>& out) {
    if (t.peek() != '[') return fail(t.invalid_type(expected()));
    return detail::tuple_from_text(t, out, expected(), std::index_sequence_for<T...>{});
  }
};

template <class A, class B>
struct Reader<std::pair<A, B>> {
  static std::string_view expected() { return "a tuple of size 2"; }
  static Status from_json(const Json& j, std::pair<A, B>& out) {
    if (!j.is_array()) return fail(invalid_type(j, expected()));
    return detail::tuple_from_json(j, out, expected(), std::make_index_sequence<2>{});
  }
  static Status from_text(Text& t, std::pair<A, B>& out) {
    if (t.peek() != '[') return fail(t.invalid_type(expected()));
    return detail::tuple_from_text(t, out, expected(), std::make_index_sequence<2>{});
  }
};

namespace detail {

template <class C, class M, class R>
constexpr bool absent_ok(const Field<C, M, R>& f) {
  return f.is_defaulted || is_optional<M>::value;
}

template <class M, class R>
Status custom_from_json(const R& reader, const Json& j, M& out) {
  using Res = std::invoke_result_t<const R&, const Json&>;
  if constexpr (std::is_same_v<Res, Result<M>>) {
    auto r = reader(j);
    if (!r) return fail(r.error());
    out = std::move(*r);
  } else {
    static_assert(is_optional<M>::value, "a field reader must return Result<M> or, for std::optional<V>, Result<V>");
    if (j.is_null()) {
      out.reset();
      return {};
    }
    auto r = reader(j);
    if (!r) return fail(r.error());
    out = std::move(*r);
  }
  return {};
}

template <class C, class M, class R>
Status field_from_json(const Field<C, M, R>& f, const Json& j, C& out) {
  if constexpr (std::is_same_v<R, NoReader>) return Reader<M>::from_json(j, out.*f.member);
  else return custom_from_json(f.reader, j, out.*f.member);
}

template <class C, class M, class R>
Status field_from_text(const Field<C, M, R>& f, Text& t, C& out) {
  if constexpr (std::is_same_v<R, NoReader>) {
    return Reader<M>::from_text(t, out.*f.member);
  } else {
    Json j;
    if (auto st = t.value(j); !st) return st;
    if (auto st = custom_from_json(f.reader, j, out.*f.member); !st) {
      // A field reader's own error: flattened so that the position ends the whole text.
      return t.unplaced(Error(st.error().to_string()));
    }
    return {};
  }
}

}  // namespace detail

template <detail::record T>
struct Reader<T> {
  static constexpr const auto& F = Record<T>::fields;
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
  using Seq = std::make_index_sequence<N>;

  static std::string expected() { return "struct " + std::string(Record<T>::name); }
  static std::string expected_elements() {
    return expected() + " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
  }

  static std::size_t index_of(std::string_view key) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      std::size_t found = N;
      ((found == N && std::get<I>(F).name == key ? (found = I, 0) : 0), ...);
      return found;
    }(Seq{});
  }

  template <class Fn>
  static Status with_field(std::size_t index, Fn&& fn) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      Status st;
      ((index == I ? (st = fn(std::get<I>(F)), 0) : 0), ...);
      return st;
    }(Seq{});
  }

  // The first required field not seen, in declaration order.
  static std::optional<Error> missing(const std::bitset<N>& seen) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      std::optional<Error> e;
      ((!e && !seen[I] && !detail::absent_ok(std::get<I>(F)) ? (e = missing_field(std::get<I>(F).name), 0) : 0), ...);
      return e;
    }(Seq{});
  }

  static Status from_json(const Json& j, T& out) {
    if (j.is_object()) {
      std::bitset<N> seen;
      // Named members, not a structured binding: clang before 16 cannot capture one in a lambda.
      for (const auto& item : j.items()) {
        const std::string& key = item.key();
        const Json& value = item.value();
        std::size_t i = index_of(key);
        if (i == N) continue;
        seen.set(i);
        auto st = with_field(i, [&](const auto& f) { return detail::field_from_json(f, value, out); });
        if (!st) return st;
      }
      if (auto e = missing(seen)) return fail(*e);
      return {};
    }
    if (detail::array_form<T>() && j.is_array()) {
      Status st;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto one = [&](const auto& f, std::size_t i) {
          if (!st) return;
          if (i < j.size()) st = detail::field_from_json(f, j[i], out);
          else if (!f.is_defaulted) st = fail(invalid_length(i, expected_elements()));
        };
        (one(std::get<I>(F), I), ...);
      }(Seq{});
      if (!st) return st;
      if (j.size() > N) return fail(invalid_length(j.size(), "fewer elements in array"));
      return {};
    }
    return fail(invalid_type(j, expected()));
  }

  static Status from_text(Text& t, T& out) {
    int c = t.peek();
    if (c == '{') return object_from_text(t, out);
    if (c == '[' && detail::array_form<T>()) return array_from_text(t, out);
    return fail(t.invalid_type(expected()));
  }

private:
  static Status object_from_text(Text& t, T& out) {
    if (auto st = t.enter(); !st) return st;
    std::bitset<N> seen;
    bool first = true;
    std::string key;
    for (;;) {
      auto more = t.next_key(first, key);
      if (!more) return fail(more.error());
      if (!*more) break;
      std::size_t i = index_of(key);
      if (i != N && seen[i]) {
        auto e = t.unplaced(duplicate_field(key));
        t.peek();
        return std::unexpected(t.place(e.error()));
      }
      if (auto st = t.colon(); !st) return st;
      if (i == N) {
        if (auto st = t.skip(); !st) return st;
        continue;
      }
      seen.set(i);
      auto st = with_field(i, [&](const auto& f) { return detail::field_from_text(f, t, out); });
      if (!st) return detail::place_after(t, st.error(), true);
    }
    if (auto e = missing(seen)) return detail::place_after(t, t.unplaced(*e).error(), true);
    return t.end_object();
  }

  static Status array_from_text(Text& t, T& out) {
    if (auto st = t.enter(); !st) return st;
    Status st;
    bool first = true;
    bool ended = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto one = [&](const auto& f, std::size_t i) {
        if (!st) return;
        if (!ended) {
          auto more = t.next_element(first);
          if (!more) {
            st = fail(more.error());
            return;
          }
          ended = !*more;
        }
        if (!ended) st = detail::field_from_text(f, t, out);
        else if (!f.is_defaulted) st = t.unplaced(invalid_length(i, expected_elements()));
      };
      (one(std::get<I>(F), I), ...);
    }(Seq{});
    if (!st) return detail::place_after(t, st.error(), false);
    return t.end_array();
  }
};

// The reader's "duplicate field" error for the first of `repeated` (see repeated_keys) that names a
// field of T: what reading T from a tree, which kept only the last value, can no longer see.
template <detail::record T>
Status refuse_repeated_fields(const std::vector<std::string>& repeated) {
  for (const auto& key : repeated)
    if (Reader<T>::index_of(key) != Reader<T>::N) return fail(duplicate_field(key));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads T from one JSON text; only white space may follow the value.
template <class T>
Result<T> read(std::string_view text) {
  Text t(text);
  T out{};
  auto st = Reader<T>::from_text(t, out);
  if (!st) return std::unexpected(t.has_unplaced() ? t.place(st.error()) : st.error());
  if (auto end = t.finish(); !end) return std::unexpected(end.error());
  return out;
}
template <class T>
Result<T> read(const std::string& text) {
  return read<T>(std::string_view(text));
}
template <class T>
Result<T> read(const char* text) {
  return read<T>(std::string_view(text));
}

// Reads T from a tree already parsed (no duplicate information, no positions).
template <class T>
Result<T> read(const Json& value) {
  T out{};
  if (auto st = Reader<T>::from_json(value, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace vostel::json
