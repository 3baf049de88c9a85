/*
 * Checks a DTLS certificate against the fingerprints in an SDP. The fingerprint lines are cut out
 * of the text and parsed into a known hash algorithm and digest bytes; the PEM certificate is then
 * hashed with each line's algorithm and compared. Success needs every parsed line to match.
 * Failures come back as text that tells an unreadable certificate, a mismatch and contradictory
 * lines apart.
 */
#include "vostel/agent/rtc/dtls_certificate.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vostel/runtime/text.hpp"

namespace vostel::agent::rtc {
namespace {

struct Algorithm {
  std::string_view name;  // as the SDP names it (RFC 8122), lower case
  const EVP_MD* (*md)();
  // Digest length in bytes; read_digest accepts exactly this many pairs.
  std::size_t size;
};

// Line::algorithm points into this table, so two lines use the same algorithm exactly when their
// pointers are equal.
const std::array<Algorithm, 5> algorithms{{
    {"sha-1", EVP_sha1, 20},
    {"sha-224", EVP_sha224, 28},
    {"sha-256", EVP_sha256, 32},
    {"sha-384", EVP_sha384, 48},
    {"sha-512", EVP_sha512, 64},
}};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "AB:cd:..." with exactly `size` pairs; nothing else.
std::optional<std::vector<std::uint8_t>> read_digest(std::string_view text, std::size_t size) {
  // Two digits per byte and a colon between bytes: SHA-256 needs 32 * 3 - 1 = 95 characters. The
  // exact length also keeps text[i + 1] in range below.
  if (text.size() != size * 3 - 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(size);
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    // The last pair has no colon after it, so the separator is checked only where one fits.
    if (hi < 0 || lo < 0 || (i + 2 < text.size() && text[i + 2] != ':')) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

struct Line {
  const Algorithm* algorithm = nullptr;  // none: an algorithm this side cannot check
  std::vector<std::uint8_t> digest;
};

// Every fingerprint line, in order, split as sdp_dtls_fingerprint splits the first.
Result<std::vector<Line>> fingerprint_lines(std::string_view sdp) {
  std::vector<Line> lines;
  for (const std::string_view value : sdp_fingerprint_values(sdp)) {
    std::size_t gap = 0;
    while (gap < value.size() && text::white_space_at(value, gap) == 0) ++gap;
    // No white space means an algorithm name without a digest.
    if (gap == value.size()) return fail("atributo a=fingerprint malformado: " + std::string(value));
    const std::string name = ascii_lower(value.substr(0, gap));
    const std::string_view digest = text::trim_white_space(value.substr(gap));
    Line out;
    for (const auto& a : algorithms)
      if (a.name == name) out.algorithm = &a;
    if (!out.algorithm) {
      // Until a line has been kept, an unknown algorithm is an error; after that such lines are
      // skipped, since a checkable one exists.
      if (lines.empty()) return fail("el SDP lo nombra con un algoritmo desconocido: " + name);
      continue;
    }
    auto bytes = read_digest(digest, out.algorithm->size);
    // One malformed digest of a known algorithm rejects the whole SDP, even if other lines are
    // good.
    if (!bytes) return fail("atributo a=fingerprint malformado: " + std::string(value));
    out.digest = std::move(*bytes);
    lines.push_back(std::move(out));
  }
  if (lines.empty()) return fail("el SDP no tiene a=fingerprint");
  return lines;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::unique_ptr<X509, X509Free> read_pem(std::string_view pem) {
  // BIO_new_mem_buf takes an int, and a negative length would make it look for a terminating NUL,
  // which a string_view need not have.
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  // The BIO reads the caller's bytes in place; they need to last only until this function returns.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

// The views returned point into `sdp`, which must outlive them. Lines may end in LF or CRLF, and
// the order of the text is kept.
std::vector<std::string_view> sdp_fingerprint_values(std::string_view sdp) {
  std::vector<std::string_view> values;
  std::string_view rest = sdp;
  // The final line may lack a newline, so the loop runs once more for it; empty input is one empty
  // line and gives no values.
  for (bool last = false; !last;) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl == std::string_view::npos) last = true;
    else rest.remove_prefix(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    constexpr std::string_view prefix = "a=fingerprint:";
    if (line.starts_with(prefix)) values.push_back(text::trim_white_space(line.substr(prefix.size())));
  }
  return values;
}

// Contradictions inside the SDP are reported before the certificate is read, so they come first
// even when the PEM is unreadable.
Status check_dtls_certificate(std::string_view sdp, std::string_view certificate_pem) {
  auto lines = fingerprint_lines(sdp);
  if (!lines) return fail(lines.error());
  // Two lines of one algorithm with different digests name two certificates, whichever came.
  for (std::size_t i = 0; i < lines->size(); ++i)
    for (std::size_t j = i + 1; j < lines->size(); ++j)
      if ((*lines)[i].algorithm == (*lines)[j].algorithm && (*lines)[i].digest != (*lines)[j].digest)
        return fail("el SDP nombra certificados distintos");

  auto cert = read_pem(certificate_pem);
  if (!cert) return fail("no se pudo leer");
  std::size_t matched = 0;
  const Line* missed = nullptr;
  for (const Line& line : *lines) {
    // X509_digest hashes the certificate's DER encoding, as the fingerprint is defined.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // The size test also keeps the comparison below inside line.digest.
    if (X509_digest(cert.get(), line.algorithm->md(), digest.data(), &size) != 1 || size != line.digest.size())
      return fail("no se pudo leer");
    if (CRYPTO_memcmp(digest.data(), line.digest.data(), size) == 0) ++matched;
    else if (!missed) missed = &line;
  }
  if (!missed) return {};
  // Some lines match and others do not, so they cannot all name this certificate. If none matched,
  // the first that missed gives the algorithm for the message.
  if (matched > 0) return fail("el SDP nombra certificados distintos");
  return fail("no coincide con la huella " + std::string(missed->algorithm->name) + " del SDP");
}

}  // namespace vostel::agent::rtc
