#pragma once
// Splitting a list that would make one message too big for a data channel into consecutive
// messages that each fit, in order.

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vostel::viewer_core::detail {

// Runs [first, last) of `sizes` (each item's JSON size) whose message fits `limit`: `base(r)` is the
// size of the `r`th message (from 0) with an empty list, as it is sent (a later piece may carry a
// longer id), items are joined by commas. Each run after the first begins with the last `overlap`
// items of the one before (0 or 1). None when an item cannot fit (or, with an overlap, two cannot).
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> fitting_runs(const std::function<std::size_t(std::size_t)>& base,
                                                                              const std::vector<std::size_t>& sizes,
                                                                              std::size_t limit, std::size_t overlap);

}  // namespace vostel::viewer_core::detail
