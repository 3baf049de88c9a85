/*
 * Packs raw pictures into binary messages and turns WebRTC statistics into a description of the
 * connection's path. route_from_stats starts from the nominated candidate pair, looks up its two
 * ends by id, then walks the report again for loss, jitter and the candidate list. route_key
 * reduces that result to the part that identifies the path. The functions share no state and work
 * only on their arguments.
 */
#include "vostel/viewer_core/media.hpp"

#include <algorithm>
#include <cmath>

namespace vostel::viewer_core {

using agent::rtc::StatsEntry;
using agent::rtc::StatsReport;

std::vector<std::uint8_t> encode_screen_frame(std::string_view monitor, std::uint32_t width, std::uint32_t height,
                                              std::span<const std::uint8_t> rgba) {
  // The name's length has to fit in one byte, so a longer name is cut to its first 255 bytes.
  const std::size_t n = std::min<std::size_t>(monitor.size(), 255);
  std::vector<std::uint8_t> out;
  out.reserve(monitor.size() + rgba.size() + 10);
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), monitor.begin(), monitor.begin() + static_cast<std::ptrdiff_t>(n));
  // Both numbers go out low byte first whatever the machine's byte order: 1920 (0x780) becomes 80
  // 07 00 00.
  for (std::uint32_t v : {width, height})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  out.insert(out.end(), rgba.begin(), rgba.end());
  return out;
}

namespace {

bool is_candidate(const StatsEntry& e) {
  return e.type == StatsEntry::Type::LocalCandidate || e.type == StatsEntry::Type::RemoteCandidate;
}

std::string address_text(const StatsEntry& e) { return e.address + ":" + std::to_string(e.port); }

// Candidates are matched by their exact id: a suffix match could pick another candidate whose id
// merely ends the same way.
const StatsEntry* find_candidate(const StatsReport& report, const std::string& id) {
  for (const auto& e : report.entries)
    if (is_candidate(e) && e.id == id) return &e;
  return nullptr;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::optional<ev::Ruta> route_from_stats(const StatsReport& report) {
  const StatsEntry* pair = nullptr;
  for (const auto& e : report.entries)
    if (e.type == StatsEntry::Type::CandidatePair && e.nominated) {
      pair = &e;
      break;
    }
  // No pair is nominated, so there is no route to describe; a pair whose candidates are not in the
  // report ends the same way below.
  if (!pair) return std::nullopt;
  const StatsEntry* local = find_candidate(report, pair->local_candidate_id);
  const StatsEntry* remote = find_candidate(report, pair->remote_candidate_id);
  if (!local || !remote) return std::nullopt;

  ev::Ruta route;
  route.via = (local->candidate_type == "relay" || remote->candidate_type == "relay") ? "relay" : "p2p";
  route.local = address_text(*local);
  route.remoto = address_text(*remote);

  std::uint64_t received = 0;
  // Signed because RTP loss counts can go negative when duplicates arrive; a negative sum is taken
  // as no loss.
  std::int64_t lost = 0;
  double jitter = 0;
  for (const auto& e : report.entries) {
    if (e.type != StatsEntry::Type::InboundRtp) continue;
    received += e.packets_received;
    lost += e.packets_lost;
    // The worst stream sets the jitter; a stream with none measured is passed over.
    if (e.jitter && !std::isnan(*e.jitter)) jitter = std::max(jitter, *e.jitter);
  }
  if (lost < 0) lost = 0;
  const std::uint64_t total = received + static_cast<std::uint64_t>(lost);
  // 990 received and 10 lost give 10 / 1000 = 0.01; with no packets the division is skipped.
  route.perdida = total > 0 ? static_cast<float>(lost) / static_cast<float>(total) : 0.0f;
  // Unknown round-trip time (the stack measures none for a receive-only peer) travels as null.
  const double rtt = pair->current_round_trip_time.value_or(std::nan(""));
  route.rtt_ms = static_cast<float>(rtt * 1000.0);
  route.jitter_ms = static_cast<float>(jitter * 1000.0);

  route.candidatos.reserve(4);
  for (const auto& e : report.entries) {
    if (!is_candidate(e)) continue;
    route.candidatos.push_back(ev::Candidato{lower(e.candidate_type.empty() ? "unspecified" : e.candidate_type),
                                             address_text(e), e.protocol,
                                             e.id == pair->local_candidate_id || e.id == pair->remote_candidate_id});
  }
  return route;
}

// Loss, times and candidates stay out, so the key does not change when only the measurements do.
std::string route_key(const ev::Ruta& route) { return route.via + route.local + route.remoto; }

}  // namespace vostel::viewer_core
