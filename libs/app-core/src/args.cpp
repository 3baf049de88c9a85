/*
 * Turns the JSON arguments of one command into typed values, and their failures into the texts the
 * command answers. The text is parsed on first use into a tree; find() locates a key there, and
 * the typed readers convert what it points to and wrap errors through refused(). Records with
 * named fields are also read from the raw text, because the tree has already dropped repeated
 * fields. Channels need resolve_channel() to run before channel(), which only looks up what was
 * resolved.
 */
#include "vostel/app_core/args.hpp"

#include <bitset>
#include <charconv>

#include "vostel/crypto/secret_string.hpp"

namespace vostel::json {

template <>
struct Record<viewer_core::LoteInput> {
  // The events are only checked here; the caller moves them out of the parsed call whole.
  static Result<std::vector<Json>> events_checked(const Json& j) {
    if (!j.is_array()) return fail(invalid_type(j, "a sequence"));
    // The placeholder stays empty until lote() fills in the events; only being an array is
    // checked, never the elements.
    return std::vector<Json>{};
  }
  static constexpr std::string_view name = "LoteInput";
  // The order counts: for a value in array form, lote() takes the events from position 2, the
  // third field here.
  static constexpr auto fields = json::fields(json::field("monitor", &viewer_core::LoteInput::monitor),
                                              json::field("t0", &viewer_core::LoteInput::t0),
                                              json::field("events", &viewer_core::LoteInput::events, &events_checked));
};

}  // namespace vostel::json

namespace vostel::app_core {

using json::Json;

namespace {

// A record from the value's own text, so that a repeated field is refused: fields are taken in the
// order written and the first failure wins, as a reader of the text would report it.
template <class T>
Status read_record(std::optional<std::string_view> raw, const Json& value, T& out) {
  using R = json::Reader<T>;
  // An array form has no field names to repeat, and without raw text there is nothing to scan, so
  // both go to the ordinary reader.
  if (!value.is_object() || !raw) return R::from_json(value, out);
  json::Text t(*raw);
  t.peek();
  if (auto st = t.enter(); !st) return st;
  std::bitset<R::N> seen;
  bool first = true;
  std::string key;
  for (;;) {
    auto more = t.next_key(first, key);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (auto st = t.colon(); !st) return st;
    const std::size_t i = R::index_of(key);
    // Unknown fields are skipped without being recorded, so they may repeat freely.
    if (i == R::N) {
      if (auto st = t.skip(); !st) return st;
      continue;
    }
    // Tested before the value is read: {"id":"a","id":5} fails as a duplicate field, not for the
    // type of 5.
    if (seen[i]) return fail(json::duplicate_field(key));
    seen.set(i);
    Json field_value;
    if (auto st = t.value(field_value); !st) return st;
    auto st = R::with_field(i, [&](const auto& f) { return json::detail::field_from_json(f, field_value, out); });
    if (!st) return st;
  }
  // Missing fields are looked for only after the whole object is read, so a Device given as
  // {"name":5} reports the bad name, not the absent id.
  if (auto e = R::missing(seen)) return fail(*e);
  return {};
}

}  // namespace

CallArgs CallArgs::from_text(std::string command, std::string_view text) {
  CallArgs a;
  a.command_ = std::move(command);
  // Oversized text is never copied. Marking it parsed keeps parse() from reading the empty text_
  // and replacing the size error.
  if (auto size = json::check_command_size(text.size()); !size) {
    a.unreadable_ = size.error();
    a.oversized_ = true;
    a.parsed_ = true;
  } else {
    a.text_ = std::string(text);
  }
  return a;
}

// Runs at most once, and a failure sticks: later lookups report the same unreadable_ error.
void CallArgs::parse() {
  if (parsed_ || bytes_) return;
  parsed_ = true;
  auto parsed = json::parse(text_);
  if (!parsed) {
    unreadable_ = parsed.error();
  } else if (!parsed->is_object()) {
    unreadable_ = json::invalid_type(*parsed, "a map");
  } else {
    tree_ = std::move(*parsed);
  }
}

namespace {

// Works on references so that the tree's own buffers are overwritten, not copies of them.
void wipe_strings(json::Json& value) {
  if (value.is_string()) crypto::wipe_string(value.get_ref<std::string&>());
  else if (value.is_structured())
    for (auto& item : value) wipe_strings(item);
}

}  // namespace

// Arguments can carry passwords, so both the text and the tree parsed from it are wiped. Values
// already handed out belong to the caller and are not reached from here.
CallArgs::~CallArgs() {
  crypto::wipe_string(text_);
  wipe_strings(tree_);
}

CallArgs CallArgs::from_bytes(std::string command) {
  CallArgs a;
  a.command_ = std::move(command);
  a.bytes_ = true;
  return a;
}

Error CallArgs::refused(std::string_view key, const Error& detail) const {
  return Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + detail.to_string());
}

// Three outcomes: an error when the arguments as a whole cannot be read, nullptr when the key is
// absent, else a pointer into tree_, valid only while this object keeps that tree. An explicit
// null counts as present.
Result<Json*> CallArgs::find(std::string_view key) {
  if (bytes_)
    return fail(refused(key, Error("command " + command_ + " expected a value for key " + std::string(key) +
                                   " but the IPC call used a bytes payload")));
  parse();
  // Too big to read at all: the size is the fault, not any one argument.
  if (oversized_) return fail(*unreadable_);
  if (unreadable_) return fail(refused(key, *unreadable_));
  auto it = tree_.find(key);
  if (it == tree_.end()) return nullptr;
  return &*it;
}

// Returns a view into text_, so it must not outlive this object. Only top-level keys are compared:
// for key a, {"a":1,"a":[2]} gives [2]. A scan error just ends the search.
std::optional<std::string_view> CallArgs::raw_value(std::string_view key) const {
  json::Text t(text_);
  if (t.peek() != '{' || !t.enter()) return std::nullopt;
  std::optional<std::string_view> found;
  bool first = true;
  std::string k;
  for (;;) {
    auto more = t.next_key(first, k);
    if (!more || !*more || !t.colon()) break;
    t.peek();
    const std::size_t start = t.offset();
    if (!t.skip()) break;
    // The last of a repeated key, as in the parsed tree.
    if (k == key) found = std::string_view(text_).substr(start, t.offset() - start);
  }
  return found;
}

template <class T>
Result<T> CallArgs::read_plain(std::string_view key) {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(refused(key, Error("command " + command_ + " missing required key " + std::string(key))));
  T out{};
  if (auto st = json::Reader<T>::from_json(**v, out); !st) return fail(refused(key, st.error()));
  return out;
}

// Absent and null both give none, but a value of the wrong type is still refused.
template <class T>
Result<std::optional<T>> CallArgs::read_optional(std::string_view key) {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<T>();
  T out{};
  if (auto st = json::Reader<T>::from_json(**v, out); !st) return fail(refused(key, st.error()));
  return std::optional<T>(std::move(out));
}

Result<std::string> CallArgs::text(std::string_view key) { return read_plain<std::string>(key); }
Result<std::optional<std::string>> CallArgs::opt_text(std::string_view key) { return read_optional<std::string>(key); }
Result<bool> CallArgs::boolean(std::string_view key) { return read_plain<bool>(key); }
Result<std::optional<bool>> CallArgs::opt_bool(std::string_view key) { return read_optional<bool>(key); }
Result<std::uint16_t> CallArgs::u16(std::string_view key) { return read_plain<std::uint16_t>(key); }
Result<std::optional<std::uint32_t>> CallArgs::opt_u32(std::string_view key) { return read_optional<std::uint32_t>(key); }
Result<std::uint64_t> CallArgs::index(std::string_view key) { return read_plain<std::uint64_t>(key); }

// Call it once for each key: the events are moved out of the tree, so a second call would find
// them gone.
Result<viewer_core::LoteInput> CallArgs::lote(std::string_view key) {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(refused(key, Error("command " + command_ + " missing required key " + std::string(key))));
  viewer_core::LoteInput out;
  // Must succeed before the events are touched: it establishes that they exist and are an array.
  // Otherwise operator[] could insert a null and get_ref would throw.
  if (auto st = read_record(raw_value(key), **v, out); !st) return fail(refused(key, st.error()));
  // Read and checked: the events move over whole, neither copied nor looked at.
  Json& events = (*v)->is_object() ? (**v)["events"] : (**v)[2];
  out.events = std::move(events.get_ref<Json::array_t&>());
  return out;
}

Result<Device> CallArgs::device(std::string_view key) {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(refused(key, Error("command " + command_ + " missing required key " + std::string(key))));
  Device out;
  if (auto st = read_record(raw_value(key), **v, out); !st) return fail(refused(key, st.error()));
  return out;
}

// Takes a bare value, so its errors name no key or command; points() adds those.
Result<std::vector<std::pair<float, float>>> read_stroke_points(const Json& value) {
  std::vector<std::pair<float, float>> out;
  if (auto st = json::Reader<std::vector<std::pair<float, float>>>::from_json(value, out); !st) return fail(st.error());
  return out;
}

Result<std::vector<std::pair<float, float>>> CallArgs::points(std::string_view key) {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(refused(key, Error("command " + command_ + " missing required key " + std::string(key))));
  auto points = read_stroke_points(**v);
  if (!points) return fail(refused(key, points.error()));
  return points;
}

namespace {

// The whole remainder after the prefix must be a decimal number that fits 64 bits: "42" gives 42,
// while "", "4x", "-1" and "18446744073709551616" give none.
std::optional<std::uint64_t> channel_id(const std::string& text) {
  if (!text.starts_with(channel_prefix)) return std::nullopt;
  std::string_view digits = std::string_view(text).substr(channel_prefix.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

}  // namespace

// Stays silent on anything it cannot resolve, leaving channel() to report it when the command asks
// for that key.
void CallArgs::resolve_channel(std::string_view key, bool bytes, const ChannelResolver& resolver) {
  if (bytes_ || !resolver) return;
  parse();
  if (unreadable_) return;
  auto it = tree_.find(key);
  if (it == tree_.end() || !it->is_string()) return;
  if (auto id = channel_id(it->get_ref<const std::string&>())) {
    // A null channel is not stored, so channel() treats an id unknown to the resolver like a
    // malformed one.
    if (auto channel = resolver(*id, bytes)) channels_.insert_or_assign(std::string(key), std::move(channel));
  }
}

Result<std::shared_ptr<Channel>> CallArgs::channel(std::string_view key) {
  auto text = read_plain<std::string>(key);
  if (!text) return fail(text.error());
  auto it = channels_.find(key);
  // Not of the form, or naming no channel of this page: the shell's own text, not an argument error.
  if (!channel_id(*text) || it == channels_.end())
    return fail("invalid channel value `" + *text + "`, expected a string in the `" + std::string(channel_prefix) +
                "ID` format");
  return it->second;
}

}  // namespace vostel::app_core
