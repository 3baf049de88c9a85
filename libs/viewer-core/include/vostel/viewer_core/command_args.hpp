#pragma once
// How a session command declares its arguments, and what they are read from. The readers are the
// caller's (the page's call arguments, a tool's line): their refusals are passed on unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vostel/runtime/error.hpp"

namespace vostel::viewer_core {

struct LoteInput {
  std::string monitor;
  std::int64_t t0 = 0;
  std::vector<nlohmann::json> events;
};

using StrokePoints = std::vector<std::pair<float, float>>;

// One reader per argument type a session command has; each refusal is the full text for the caller.
class ArgReader {
public:
  virtual Result<std::string> text(std::string_view key) = 0;
  virtual Result<std::optional<std::string>> opt_text(std::string_view key) = 0;
  virtual Result<bool> boolean(std::string_view key) = 0;
  virtual Result<std::optional<bool>> opt_bool(std::string_view key) = 0;
  virtual Result<std::uint16_t> u16(std::string_view key) = 0;
  virtual Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) = 0;
  virtual Result<LoteInput> lote(std::string_view key) = 0;
  virtual Result<StrokePoints> points(std::string_view key) = 0;

protected:
  ~ArgReader() = default;
};

// A member read from the argument under `key`, by the reader of the member's type.
template <class C, class M>
struct Arg {
  std::string_view key;
  M C::*member;
};
// A member the caller cannot choose: always set to `value`.
template <class C, class M, class V>
struct Fixed {
  M C::*member;
  V value;
};

template <class C, class M>
constexpr Arg<C, M> arg(std::string_view key, M C::*member) { return {key, member}; }
template <class C, class M, class V>
constexpr Fixed<C, M, V> fixed(M C::*member, V value) { return {member, value}; }
// The arguments in the order they are read: the first refusal is the one reported.
template <class... A>
constexpr std::tuple<A...> arg_list(A... args) { return {args...}; }

namespace detail {

template <class M>
Result<M> read_arg(ArgReader& in, std::string_view key) {
  if constexpr (std::is_same_v<M, std::string>) return in.text(key);
  else if constexpr (std::is_same_v<M, std::optional<std::string>>) return in.opt_text(key);
  else if constexpr (std::is_same_v<M, bool>) return in.boolean(key);
  else if constexpr (std::is_same_v<M, std::optional<bool>>) return in.opt_bool(key);
  else if constexpr (std::is_same_v<M, std::uint16_t>) return in.u16(key);
  else if constexpr (std::is_same_v<M, std::optional<std::uint32_t>>) return in.opt_u32(key);
  else if constexpr (std::is_same_v<M, LoteInput>) return in.lote(key);
  else if constexpr (std::is_same_v<M, StrokePoints>) return in.points(key);
  else static_assert(sizeof(M) == 0, "no argument reader for this member's type");
}

template <class C, class M>
bool take(ArgReader& in, const Arg<C, M>& a, C& out, std::optional<Error>& refused) {
  auto value = read_arg<M>(in, a.key);
  if (!value) {
    refused = std::move(value.error());
    return false;
  }
  out.*a.member = std::move(*value);
  return true;
}
template <class C, class M, class V>
bool take(ArgReader&, const Fixed<C, M, V>& f, C& out, std::optional<Error>&) {
  out.*f.member = f.value;
  return true;
}

}  // namespace detail

// `C` read from its declared `args`, stopping at the first refusal.
template <class C>
Result<C> read_args(ArgReader& in) {
  C out{};
  std::optional<Error> refused;
  std::apply([&](const auto&... a) { (void)(detail::take(in, a, out, refused) && ...); }, C::args);
  if (refused) return fail(std::move(*refused));
  return out;
}

}  // namespace vostel::viewer_core
