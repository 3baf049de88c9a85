/*
 * Adds up bytes per transfer id and returns a report only when one is due, timed by the `now` each
 * caller passes.
 */
#include "transfer_progress.hpp"

namespace vostel::viewer_core::detail {

void TransferProgress::start(const std::string& id, std::string nombre, std::string sentido, std::uint64_t total,
                             Clock::time_point now) {
  running_[id] = Running{ProgressReport{id, std::move(nombre), std::move(sentido), 0, total}, now, false};
}

std::optional<ProgressReport> TransferProgress::add(const std::string& id, std::uint64_t bytes, Clock::time_point now) {
  auto it = running_.find(id);
  if (it == running_.end() || bytes == 0) return std::nullopt;
  Running& r = it->second;
  r.report.enviados += bytes;
  const bool at_end = r.report.enviados >= r.report.total;
  // The bytes are already added, so a held-back report loses nothing; once the final one is out,
  // `ended` silences this id until `start` replaces its entry.
  if (r.ended || (!at_end && now - r.last < kProgressEvery)) return std::nullopt;
  r.last = now;
  r.ended = at_end;
  return r.report;
}

}  // namespace vostel::viewer_core::detail
