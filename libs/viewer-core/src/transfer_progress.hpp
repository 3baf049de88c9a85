#pragma once
// How far each running transfer has got, so that its row can move between the offer and the
// verdict: one "en_curso" with the bytes so far at most every `kProgressEvery`, and one when the
// last byte has gone (or come).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vostel::viewer_core::detail {

inline constexpr std::chrono::milliseconds kProgressEvery{250};

struct ProgressReport {
  std::string transfer_id, nombre, sentido;
  std::uint64_t enviados = 0, total = 0;
};

class TransferProgress {
public:
  using Clock = std::chrono::steady_clock;

  void start(const std::string& id, std::string nombre, std::string sentido, std::uint64_t total,
             Clock::time_point now = Clock::now());
  // Counts `bytes` more for `id`; the report when one is due. Unknown ids count nothing.
  std::optional<ProgressReport> add(const std::string& id, std::uint64_t bytes, Clock::time_point now = Clock::now());
  void forget(const std::string& id) { running_.erase(id); }
  // Where a running transfer stands; none once it has ended or was never started here.
  std::optional<ProgressReport> find(const std::string& id) const {
    auto it = running_.find(id);
    if (it == running_.end()) return std::nullopt;
    return it->second.report;
  }

private:
  struct Running {
    ProgressReport report;
    Clock::time_point last;
    bool ended = false;
  };
  std::map<std::string, Running> running_;
};

}  // namespace vostel::viewer_core::detail
