/*
 * Keeps a running SHA-256 value that commits to each handshake item and to the order in which they
 * were added. start() sets the first value, and each transcript_append replaces it with a hash of
 * the old value and the new labelled item. session_binding_transcript adds the session's facts,
 * first putting fingerprints and capabilities into one canonical form so that both ends reach the
 * same value.
 */
#include "vostel/crypto/transcript.hpp"

#include <sodium.h>

#include <algorithm>

#include "sodium_init.hpp"
#include "vostel/runtime/text.hpp"
#include "vostel/runtime/utf8.hpp"

namespace vostel::crypto {

HandshakeTranscript HandshakeTranscript::start() {
  detail::ensure_sodium();
  static constexpr std::string_view seed = "vostel-handshake-v1";
  HandshakeTranscript t;
  crypto_hash_sha256(t.value_.data(), reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  return t;
}

// Lengths go in before the label and the data, so "ab" with "c" cannot hash like "a" with "bc".
// For label "viewer-dtls" and 300 bytes of data the prefixes are 0b and 00 00 01 2c. Labels must
// stay under 256 bytes and data under 4 GiB to fit them.
void transcript_append(HandshakeTranscript& transcript, std::string_view label, ByteView data) {
  detail::ensure_sodium();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, transcript.value_.data(), transcript.value_.size());
  const auto label_len = static_cast<std::uint8_t>(label.size());
  crypto_hash_sha256_update(&st, &label_len, 1);
  crypto_hash_sha256_update(&st, detail::ptr(ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size())),
                            label.size());
  const auto n = static_cast<std::uint32_t>(data.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  crypto_hash_sha256_update(&st, len, 4);
  crypto_hash_sha256_update(&st, detail::ptr(data), data.size());
  crypto_hash_sha256_final(&st, transcript.value_.data());
}

void transcript_append(HandshakeTranscript& transcript, std::string_view label, std::string_view data) {
  transcript_append(transcript, label, ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Labels and their order are part of the protocol: moving or renaming one changes the value. The
// version goes in high byte first, so 1 is 00 01.
void session_binding_transcript(const SessionBinding& b, HandshakeTranscript& t) {
  const std::uint8_t version[2] = {static_cast<std::uint8_t>(b.protocol_version >> 8),
                                   static_cast<std::uint8_t>(b.protocol_version)};
  transcript_append(t, "protocol-version", ByteView(version, 2));
  transcript_append(t, "session-id", std::string_view(b.session_id));
  transcript_append(t, "viewer-device-id", device_id_to_string(b.viewer_device_id));
  transcript_append(t, "host-device-id", device_id_to_string(b.host_device_id));
  transcript_append(t, "viewer-dtls", normalize_dtls_fingerprint(b.viewer_dtls));
  transcript_append(t, "host-dtls", normalize_dtls_fingerprint(b.host_dtls));
  transcript_append(t, "capabilities", canonical_capabilities(b.capabilities));
}

namespace {

// Changes only ASCII letters, independent of the locale; other bytes are kept.
std::string ascii_case(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Splits at the first white space: the part before it goes to lower case and the rest to upper, so
// " SHA-256  ab:cd " becomes "sha-256 AB:CD". Text without a gap is put in upper case whole, and
// blank text gives an empty string.
std::string normalize_dtls_fingerprint(std::string_view text) {
  const std::string_view t = text::trim_white_space(text);
  if (t.empty()) return {};
  // Steps by whole UTF-8 characters, so white space is looked for only where a character starts.
  for (std::size_t i = 0; i < t.size(); i += utf8::lead_length(t, i)) {
    const std::size_t w = text::white_space_at(t, i);
    if (w > 0) {
      return ascii_case(t.substr(0, i), false) + " " + ascii_case(text::trim_white_space(t.substr(i + w)), true);
    }
  }
  return ascii_case(t, true);
}

std::string canonical_capabilities(const std::vector<std::string>& capabilities) {
  std::vector<std::string> sorted = capabilities;
  // std::string compares as char; the order wanted is that of unsigned bytes.
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  // unique removes only neighbouring duplicates, so it relies on the sort: video, audio, video
  // becomes "audio,video".
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ',';
    out += sorted[i];
  }
  return out;
}

}  // namespace vostel::crypto
