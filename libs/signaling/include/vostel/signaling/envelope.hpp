#pragma once
// The envelope of every signaling message, and its text form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/runtime/error.hpp"
#include "vostel/runtime/json.hpp"

namespace vostel::signaling {

struct Envelope {
  std::uint16_t v = 1;
  std::string t;
  std::string id;
  std::int64_t ts = 0;
  std::optional<std::string> re;
  std::optional<std::string> to;
  std::optional<std::string> from;
  json::Json d;
  // The keys that d's object held more than once as received (d keeps each one's last value), so
  // that a payload reader that refuses them still can; empty for an envelope built here.
  std::vector<std::string> d_repeated_keys;

  // Addressed to a device; nothing else changes.
  Envelope with_to(std::string_view device_id) &&;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Compact text: "v", "t", "id", "ts", then "re", "to", "from" when set, then "d".
std::string serialize_envelope(const Envelope& envelope);

// Object (any member order) or the array of the eight fields; errors end in " at line L column C".
Result<Envelope> deserialize_envelope(std::string_view text);

}  // namespace vostel::signaling

template <>
struct vostel::json::Record<vostel::signaling::Envelope> {
  using E = vostel::signaling::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = json::fields(json::field("v", &E::v), json::field("t", &E::t), json::field("id", &E::id),
                                              json::field("ts", &E::ts), json::field("re", &E::re),
                                              json::field("to", &E::to), json::field("from", &E::from),
                                              json::field("d", &E::d));
};
