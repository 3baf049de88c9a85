#pragma once
// A device registered with the test signaling server that stands in for the online device of a
// sleeping device's network: it answers each "wol_request" with the "d" its script makes (a
// "wol_result" payload, or the text of another type's), or stays silent. What it received is kept.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vostel/test/test_device_signaling.hpp"

namespace vostel::test {

class WolIntermediary {
public:
  struct Reply {
    std::string type = "wol_result";
    nlohmann::json d;
  };
  // From the request's "d", the messages to answer with (none: silent).
  using Script = std::function<std::vector<Reply>(const nlohmann::json& request)>;

  static Result<std::unique_ptr<WolIntermediary>> start(const std::string& url, Script script);
  ~WolIntermediary();

  const std::string& id() const;
  // The nth (from 0) envelope received of this type.
  std::optional<nlohmann::json> wait_for(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                         std::size_t nth = 0);

private:
  WolIntermediary() = default;
  void on_envelope(nlohmann::json envelope);

  Script script_;
  std::unique_ptr<SignalingPeer> peer_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> received_;
};

}  // namespace vostel::test
