/*
 * Rewrites an offer so that its bundled sections share the ICE credentials of the group's first
 * section. The text is split into lines, the group and the sections' credential lines are located
 * by index, and those lines are replaced before everything is joined again.
 */
#include "rtc/sdp_bundle.hpp"

#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace vostel::agent::rtc {
namespace {

struct Line {
  std::string text;     // without its line ending
  std::string ending;   // "\r\n", "\n" or nothing for a last line
};

// Keeping each ending beside its text lets the join restore mixed or missing line endings exactly.
std::vector<Line> split_lines(std::string_view sdp) {
  std::vector<Line> out;
  while (!sdp.empty()) {
    const auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    std::string ending = nl == std::string_view::npos ? "" : "\n";
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
      ending = "\r" + ending;
    }
    out.push_back({std::string(line), std::move(ending)});
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::string_view> value_of(std::string_view line, std::string_view attribute) {
  if (!line.starts_with(attribute)) return std::nullopt;
  return line.substr(attribute.size());
}

}  // namespace

std::string unify_bundle_credentials(std::string_view sdp) {
  std::vector<Line> lines = split_lines(sdp);

  // The group's mids, in order, from the session level.
  std::vector<std::string> group;
  for (const auto& l : lines) {
    // The group is a session-level attribute, so the search ends at the first m-section.
    if (l.text.starts_with("m=")) break;
    if (auto v = value_of(l.text, "a=group:BUNDLE ")) {
      std::istringstream words{std::string(*v)};
      for (std::string mid; words >> mid;) group.push_back(mid);
      break;
    }
  }
  // A group of one has no other section to align.
  if (group.size() < 2) return std::string(sdp);

  // Each m-section: its first line, its mid and its credential lines.
  struct Section {
    std::string mid;
    std::optional<std::size_t> ufrag, pwd;
  };
  std::vector<Section> sections;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& t = lines[i].text;
    if (t.starts_with("m=")) sections.emplace_back();
    // Lines before the first m-section belong to no section, so session-level credentials are not
    // recorded.
    if (sections.empty()) continue;
    if (auto v = value_of(t, "a=mid:")) sections.back().mid = std::string(*v);
    else if (value_of(t, "a=ice-ufrag:")) sections.back().ufrag = i;
    else if (value_of(t, "a=ice-pwd:")) sections.back().pwd = i;
  }
  // Taken only once sections is complete, since growing the vector would invalidate the pointer.
  const Section* first = nullptr;
  for (const auto& s : sections)
    if (s.mid == group.front()) first = &s;
  if (!first || !first->ufrag || !first->pwd) return std::string(sdp);

  const std::set<std::string> bundled(group.begin(), group.end());
  const std::string ufrag = lines[*first->ufrag].text;
  const std::string pwd = lines[*first->pwd].text;
  for (const auto& s : sections) {
    if (&s == first || !bundled.contains(s.mid)) continue;
    // Only lines already present are replaced; none are inserted, so the stored indexes stay valid
    // and a section without credentials gains none.
    if (s.ufrag) lines[*s.ufrag].text = ufrag;
    if (s.pwd) lines[*s.pwd].text = pwd;
  }
  std::string out;
  out.reserve(sdp.size());
  for (const auto& l : lines) out += l.text + l.ending;
  return out;
}

}  // namespace vostel::agent::rtc
