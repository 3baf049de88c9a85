// Every kind of session command, with random sizes and counts, into established attempts whose
// channels refuse sends at random points and close in the middle of a command. Whatever happens,
// nothing crashes (the sanitizer builds watch), a refused send ends the attempt with the channel's
// text, and nothing the attempt sends is ever too big for a data-channel message.
//
// VOSTEL_STRESS_SECONDS runs rounds for that long instead of the fixed count; VOSTEL_STRESS_SEED
// replays a run (the seed is printed).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include "established_attempt.hpp"

namespace vostel::viewer_core::attempt_test {
namespace {

// Draws come from the test's own generator, held by reference, so the generator must outlive the
// maker, and adding or reordering a draw anywhere changes what a given seed produces. The maker
// lives for the whole run; the test clears the two id lists between attempts.
class CommandMaker {
public:
  CommandMaker(std::mt19937_64& rng, std::filesystem::path files) : rng_(rng), files_(std::move(files)) {}

  SessionCommand next() {
    // The upper bound follows the variant's size, but the cases are counted by hand. A kind added
    // to the variant widens the range and lands on default, so it is exercised only once it has
    // its own case here.
    switch (pick(0, std::variant_size_v<SessionCommand> - 1)) {
      case 0: return cmd::Display{chance(2) ? "single" : "all", chance(2) ? std::optional(text(8)) : std::nullopt};
      case 1: return cmd::Quality{maybe_number(), maybe_number(), chance(2) ? std::optional(chance(2)) : std::nullopt};
      case 2: return cmd::Input{batch()};
      case 3: return cmd::TermOpen{text(long_size()), "default", static_cast<std::uint16_t>(pick(0, 500)),
                                   static_cast<std::uint16_t>(pick(0, 200)), chance(2)};
      case 4: return cmd::TermInput{text(8), text(long_size())};
      case 5: return cmd::TermResize{text(8), static_cast<std::uint16_t>(pick(0, 500)), static_cast<std::uint16_t>(pick(0, 200))};
      case 6: return cmd::TermClose{text(long_size())};
      case 7: return cmd::ClipboardPolicy{chance(2) ? "both" : text(6)};
      case 8: return cmd::ClipboardPush{text(long_size())};
      case 9: return cmd::FileList{text(long_size())};
      // One time in four the path names a file that is not there. It cannot collide with the
      // created ones, which are called f0, f1 and so on.
      case 10: return cmd::FileSend{chance(4) ? (files_ / "absent").string() : file(pick(0, 300'000))};
      case 11: return cmd::FileGet{text(long_size())};
      case 12: return cmd::FileCancel{known_transfer()};
      case 13: return cmd::InputSpecial{chance(2) ? "ctrl_alt_del" : text(12)};
      case 14: return cmd::TunnelOpen{chance(2) ? "127.0.0.1" : text(long_size()), static_cast<std::uint16_t>(pick(0, 65535)), 0};
      case 15: return cmd::TunnelClose{chance(2) && !tunnels.empty() ? tunnels.back() : text(8)};
      case 16: return cmd::AnnotBegin{text(4)};
      case 17: return stroke();
      case 18: return cmd::AnnotClear{};
      case 19: return cmd::AnnotEnd{};
      default: return cmd::InputState{chance(2)};
    }
  }

  // Ids the attempt reported in its events, copied in by the test after each command, so that
  // later cancels and closes can hit something that exists and not just made-up ids.
  std::vector<std::string> transfers;
  std::vector<std::string> tunnels;

private:
  // Both ends are included and lo must not exceed hi, which is why callers check for an empty list
  // before passing size() - 1.
  std::size_t pick(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }
  // chance(4) is true when a draw from 1 to 4 gives 1, so a larger argument means a rarer event.
  bool chance(std::size_t one_in) { return pick(1, one_in) == 1; }
  std::optional<std::uint32_t> maybe_number() {
    return chance(2) ? std::optional(static_cast<std::uint32_t>(pick(0, 0xffffffffu))) : std::nullopt;
  }
  // Mostly small; now and then around and beyond one data-channel message.
  std::size_t long_size() {
    if (chance(8)) return pick(60'000, 140'000);
    return pick(0, 200);
  }
  // ASCII, two-byte and four-byte characters, and what JSON escapes.
  std::string text(std::size_t bytes) {
    // Whole characters are appended, so the text stays valid UTF-8 but may run past the requested
    // size by up to three bytes: with 7 of 8 bytes filled, an emoji makes it 11. The last piece is
    // one byte here and six once JSON escapes it, so encoded text can far outgrow the size asked
    // for.
    static constexpr std::string_view pieces[] = {"a", "Z", "7", " ", "\"", "\\", "\n", "ñ", "€", "😀", "\x01"};
    std::string out;
    while (out.size() < bytes) out += pieces[pick(0, std::size(pieces) - 1)];
    return out;
  }
  LoteInput batch() {
    LoteInput b{text(2), static_cast<std::int64_t>(pick(0, 1'000'000)), {}};
    // As compact JSON a move with four-digit coordinates takes 33 bytes, so 8000 of them come to
    // about 264,000.
    const std::size_t n = chance(3) ? pick(1000, 8000) : pick(0, 20);
    for (std::size_t i = 0; i < n; ++i) {
      // About one event in a thousand (1/50 times 1/20) carries a 70,000-byte code, so a single
      // event can be huge, not just the batch as a whole.
      if (chance(50)) b.events.push_back({{"kind", "key"}, {"code", text(chance(20) ? 70'000 : 10)}});
      else b.events.push_back({{"kind", "move"}, {"x", pick(0, 5000)}, {"y", pick(0, 5000)}});
    }
    return b;
  }
  cmd::AnnotStroke stroke() {
    cmd::AnnotStroke s{text(pick(1, 40)), "pen", "#ff0000", {}};
    const std::size_t n = chance(3) ? pick(2000, 20'000) : pick(0, 50);
    // x falls between 0 and 1 in steps of a millionth. About one y in a hundred is NaN, a value
    // JSON has no number for; a stroke of 20,000 points holds some 200 of them.
    for (std::size_t i = 0; i < n; ++i)
      s.points.emplace_back(static_cast<float>(pick(0, 1'000'000)) / 1e6f, chance(100) ? NAN : 0.5f);
    return s;
  }
  std::string file(std::size_t bytes) {
    // The counter is not reset between attempts, so no later command overwrites a file that an
    // earlier one named.
    const std::string n = std::to_string(made_++);
    const auto path = files_ / ("f" + n);
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out. The directory has to exist already.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    return path.string();
  }
  std::string known_transfer() { return !transfers.empty() && chance(2) ? transfers[pick(0, transfers.size() - 1)] : "t_" + text(8); }

  std::mt19937_64& rng_;
  std::filesystem::path files_;
  std::size_t made_ = 0;
};

using AttemptStress = EstablishedAttempt;

TEST_F(AttemptStress, EveryCommandKindOverChannelsThatFailMidwayNeverCrashesOrSendsTooMuch) {
  const char* seconds_env = std::getenv("VOSTEL_STRESS_SECONDS");
  const char* seed_env = std::getenv("VOSTEL_STRESS_SEED");
  const auto seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : std::random_device{}();
  std::cout << "VOSTEL_STRESS_SEED=" << seed << "\n";
  std::mt19937_64 rng(seed);
  // Used only when the variable is set. A value of 0 runs no rounds at all, and the expectation at
  // the end then fails.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_env ? std::atoi(seconds_env) : 0);
  const std::filesystem::path files = downloads.parent_path() / "enviar";
  std::filesystem::create_directories(files);
  CommandMaker maker(rng, files);
  auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };

  std::size_t rounds = 0, commands = 0, refused = 0;
  // The clock is read between rounds, so a round that has begun is finished even when the time is
  // up.
  for (; seconds_env ? std::chrono::steady_clock::now() < until : rounds < 40; ++rounds) {
    start();
    maker.transfers.clear();
    maker.tunnels.clear();
    const std::size_t count = pick(1, 40);
    for (std::size_t n = 0; n < count; ++n) {
      // Before a command, now and then: a channel that closes after a few more sends.
      if (pick(1, 4) == 1) peer->channel(static_cast<ChannelId>(pick(0, 2))).close_after(pick(0, 3));
      SessionCommand c = maker.next();
      // Copied out before the command is moved away, because the failure message below still needs
      // it.
      const std::string name(command_name(c));
      d::Step step = command(std::move(c));
      ++commands;
      // The hashed files' offers, as the loop would take them.
      while (auto hashed = attempt().queues().hashed.try_recv()) {
        // Offers are handed over only while the attempt goes on. Each result replaces step, so a
        // send refused during an offer is judged below like one refused by the command itself.
        if (!step || *step != d::Flow::Continue) break;
        step = rt::block_on(runtime, attempt().take(std::move(*hashed)));
      }
      for (const auto& e : events()) {
        auto id = [&](const char* key) { return e[key].is_string() ? e[key].get<std::string>() : std::string(); };
        if (e["tipo"] == "transferencia") maker.transfers.push_back(id("transfer_id"));
        if (e["tipo"] == "tunel") maker.tunnels.push_back(id("tunnel_id"));
      }
      while (attempt().queues().tunnel_events.try_recv()) {
      }
      // Only the start and the end of the text are checked; the part between them may vary. A
      // refused attempt is not used again: the round stops here and its frames are still measured.
      if (!step) {
        ++refused;
        const std::string error = step.error().to_string();
        ASSERT_TRUE(error.starts_with("mandando por ") && error.ends_with(": el canal está cerrado"))
            << name << ": " << error << " (seed " << seed << ")";
        break;
      }
      if (*step == d::Flow::Ended) break;
    }
    for (auto channel : {ChannelId::Control, ChannelId::Input, ChannelId::Bulk})
      for (const auto& frame : peer->channel(channel).sent())
        ASSERT_LE(frame.size(), rtc::max_message_bytes) << rtc::channel_label(channel) << " (seed " << seed << ")";
  }
  std::cout << rounds << " attempts, " << commands << " commands, " << refused << " ended by a refused send\n";
  // Guards against an empty success: had no send been refused, the check on the error text would
  // never have run.
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace vostel::viewer_core::attempt_test
