/*
 * Splits a WebSocket address into the parts a connection needs, and makes a shortened form of it
 * for log lines. Both functions end the authority at the first '/', '?' or '#' and drop everything
 * up to its last '@', so they agree on what counts as user-info; a change to one rule belongs in
 * both. parse_ws_url fails with a message on input it can't use, while redact_url accepts any
 * text, as the client calls it before the address has been parsed.
 */
#include "url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vostel::signaling {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char outside ASCII can have.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail("la dirección no es una URL");
  const std::string scheme = lower(url.substr(0, scheme_end));
  WsUrl out;
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return fail("esquema no soportado: " + scheme);
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // The last '@' is the divider, so a password with an unescaped '@' in it is still dropped whole.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // A bracketed IPv6 address has colons of its own, so the port is looked for only after the ']'.
  // The host is stored without the brackets: "[::1]:90" gives "::1" and port 90.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("la dirección IPv6 no está cerrada");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("la dirección no se puede leer");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
  }
  if (host.empty()) return fail("la dirección no tiene host");
  out.host = std::string(host);
  out.port = out.tls ? 443 : 80;
  // A colon with nothing after it keeps the scheme's default port.
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first non-digit without an error, so the end pointer is compared
    // too: "80x" parses as 80 but is refused. A number too large for unsigned is caught by ec, 0
    // and 70000 by the range.
    if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return fail("puerto inválido: " + std::string(port_text));
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  // Keeps the brackets and the port as written, unlike host; the user-info is already gone by now.
  out.host_header = std::string(authority);

  const auto fragment = tail.find('#');
  if (fragment != std::string_view::npos) tail = tail.substr(0, fragment);
  // The request target must start with '/': an empty tail becomes "/" and "?x=1" becomes "/?x=1".
  // The fragment was cut first, since it isn't sent to a server.
  if (!tail.starts_with('/')) out.target.push_back('/');
  out.target += tail;
  return out;
}

// Keeps scheme, host, port and path. Text without "://" is handled as if it began at the
// authority: "u:p@h/a?k=1" gives "h/a".
std::string redact_url(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    out = std::string(url.substr(0, scheme_end + 3));
    rest = url.substr(scheme_end + 3);
  }
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  out += authority;
  if (authority_end != std::string_view::npos) {
    std::string_view path = rest.substr(authority_end);
    // With neither '?' nor '#', find_first_of gives npos and substr keeps the whole path.
    path = path.substr(0, path.find_first_of("?#"));
    out += path;
  }
  return out;
}

}  // namespace vostel::signaling
