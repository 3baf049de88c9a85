/*
 * Cuts a list greedily into runs whose messages stay within a size limit, filling each run as far
 * as it goes before starting the next.
 */
#include "message_runs.hpp"

namespace vostel::viewer_core::detail {

std::optional<std::vector<std::pair<std::size_t, std::size_t>>> fitting_runs(const std::function<std::size_t(std::size_t)>& base,
                                                                              const std::vector<std::size_t>& sizes,
                                                                              std::size_t limit, std::size_t overlap) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  if (base(0) > limit) return std::nullopt;
  if (sizes.empty()) {
    runs.emplace_back(0, 0);
    return runs;
  }
  // With base 2, sizes 4, 4, 4, limit 11 and overlap 1, the first run takes 2 + 4 + (4 + 1) = 11
  // and gives [0, 2); the next starts at item 1 and gives [1, 3).
  std::size_t first = 0;
  while (true) {
    std::size_t size = base(runs.size()), last = first;
    while (last < sizes.size() && size + sizes[last] + (last > first ? 1 : 0) <= limit) {
      size += sizes[last] + (last > first ? 1 : 0);
      ++last;
    }
    // Each run must hold an item, and move past the ones it shares with the run before.
    if (last <= first + (runs.empty() ? 0 : overlap)) return std::nullopt;
    runs.emplace_back(first, last);
    if (last == sizes.size()) return runs;
    first = last - overlap;
  }
}

}  // namespace vostel::viewer_core::detail
