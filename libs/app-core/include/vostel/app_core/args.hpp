#pragma once
// Reading a command's arguments from the page's JSON object. Every refusal is the full text the
// page receives: "invalid args `key` for command `name`: detail".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vostel/app_core/channel.hpp"
#include "vostel/app_core/store.hpp"
#include "vostel/runtime/error.hpp"
#include "vostel/runtime/json.hpp"
#include "vostel/viewer_core/command_args.hpp"

namespace vostel::app_core {

// Arguments longer than this are refused before they are parsed (the bound of every user command).
inline constexpr std::size_t max_args_bytes = json::max_command_bytes;

inline constexpr std::string_view channel_prefix = "__CHANNEL__:";

// Resolves a channel id the page created for this call; null when it names none.
using ChannelResolver = std::function<std::shared_ptr<Channel>(std::uint64_t id, bool bytes)>;

class CallArgs final : public viewer_core::ArgReader {
public:
  // The call's arguments as JSON text (the page always sends an object).
  static CallArgs from_text(std::string command, std::string_view text);
  // A call whose payload was raw bytes: every argument read from it is refused.
  static CallArgs from_bytes(std::string command);

  // The call's text and parsed values are wiped when it goes: a call may carry a password.
  ~CallArgs();
  CallArgs(CallArgs&&) = default;
  CallArgs& operator=(CallArgs&&) = default;

  const std::string& command() const { return command_; }

  Result<std::string> text(std::string_view key) override;
  Result<std::optional<std::string>> opt_text(std::string_view key) override;
  Result<bool> boolean(std::string_view key) override;
  Result<std::optional<bool>> opt_bool(std::string_view key) override;
  Result<std::uint16_t> u16(std::string_view key) override;
  Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) override;
  Result<std::uint64_t> index(std::string_view key);
  Result<viewer_core::LoteInput> lote(std::string_view key) override;
  Result<viewer_core::StrokePoints> points(std::string_view key) override;
  Result<Device> device(std::string_view key);  // the device object of `guardar_device`

  // Channels are resolved on the thread that delivered the call (the shell's), read later.
  void resolve_channel(std::string_view key, bool bytes, const ChannelResolver& resolver);
  Result<std::shared_ptr<Channel>> channel(std::string_view key);

private:
  CallArgs() = default;
  // The value under key: an error when the payload cannot give one, nullptr when missing.
  Result<json::Json*> find(std::string_view key);
  // Parsed on first use, so a large call is parsed by whoever reads it, not by the shell's thread.
  void parse();
  std::optional<std::string_view> raw_value(std::string_view key) const;
  Error refused(std::string_view key, const Error& detail) const;
  template <class T>
  Result<T> read_plain(std::string_view key);
  template <class T>
  Result<std::optional<T>> read_optional(std::string_view key);

  std::string command_;
  std::string text_;
  json::Json tree_;
  std::optional<Error> unreadable_;  // the payload is not a JSON object
  bool bytes_ = false;
  bool parsed_ = false;
  bool oversized_ = false;  // over the command size limit, never parsed
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels_;
};

// The points of a stroke: pairs [x, y] of 32-bit floats, in order.
Result<std::vector<std::pair<float, float>>> read_stroke_points(const json::Json& value);

}  // namespace vostel::app_core
