/*
 * Checks phase_change_allowed on all 49 pairs of the seven phases against a table of the changes
 * allowed from each. Only 11 pairs pass: one step forward or straight to Ending. Staying in a
 * phase, going back and leaving Ending are refused, and a failure names the pair.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "attempt_phase.hpp"

namespace vostel::viewer_core::detail {
namespace {

TEST(AttemptPhase, EachPhaseMovesOnlyToTheNextOneOrToTheEnd) {
  using enum Phase;
  constexpr std::array all{Signaling, WaitingForDevice, PeerConnection, Handshake, Authentication, Steady, Ending};
  struct Row {
    Phase from;
    std::vector<Phase> allowed;
  };
  const std::vector<Row> rows{
      {Signaling, {WaitingForDevice, Ending}}, {WaitingForDevice, {PeerConnection, Ending}},
      {PeerConnection, {Handshake, Ending}},   {Handshake, {Authentication, Ending}},
      {Authentication, {Steady, Ending}},      {Steady, {Ending}},
      {Ending, {}},
  };
  for (const auto& row : rows)
    for (Phase to : all)
      EXPECT_EQ(phase_change_allowed(row.from, to), std::ranges::count(row.allowed, to) == 1)
          << phase_name(row.from) << " -> " << phase_name(to);
}

}  // namespace
}  // namespace vostel::viewer_core::detail
