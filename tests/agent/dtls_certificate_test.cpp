// The device's DTLS certificate against its description's fingerprint lines. The digests below
// were taken with `openssl x509 -fingerprint` from the fake device's certificate, not with the
// code under test.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "vostel/agent/rtc/dtls_certificate.hpp"
#include "vostel/test/fake_peer.hpp"

namespace rtc = vostel::agent::rtc;
namespace test = vostel::test;

namespace {

// Each constant is a complete attribute value: algorithm, one space, then the digest. The cases
// below cut it by position, so this layout matters: substr(8) skips "sha-256 " and substr(6) skips
// "sha-1 ".
const std::string device_sha1 = "sha-1 AD:A9:58:5E:63:B5:6D:CD:34:2C:92:47:A1:2E:BB:E6:7D:2C:7E:B1";
const std::string device_sha224 =
    "sha-224 D1:99:0A:BE:DE:82:26:BD:E9:45:7D:CF:EF:F1:92:8B:AE:9B:E5:D1:69:45:E0:54:95:2D:6B:5D";
const std::string device_sha256 =
    "sha-256 96:6A:90:F8:1B:94:64:A5:25:64:CD:C5:DE:0C:33:6A:98:50:74:9E:B3:86:4B:6E:2F:43:83:FF:FF:34:FD:9A";
const std::string device_sha384 =
    "sha-384 67:1B:11:F8:2E:69:F1:89:42:46:52:FD:71:3C:3C:D7:0B:7B:80:FF:1B:5B:14:4D:FC:C8:C4:79:55:82:E6:DE:04:7F:C4:"
    "C6:1F:B8:C7:9D:F2:DE:AA:9F:94:AA:EC:3B";
const std::string device_sha512 =
    "sha-512 9F:EF:D0:CD:98:1E:6B:C0:B8:16:A9:92:A5:C8:09:CB:E7:40:D0:5F:2A:D8:CB:FC:CC:C7:FC:42:C6:07:A2:59:39:9D:1B:"
    "D5:10:F6:8D:83:2A:F0:B6:67:D3:D6:5B:10:9F:35:D3:D6:C7:DF:45:38:E6:40:5D:66:36:AB:0D:3C";
// This digest belongs to fake_other_certificate, as the last check of this file confirms, so it is
// well formed and fails against the device only because its value differs.
const std::string other_sha256 =
    "sha-256 C5:5E:02:5C:46:7F:FD:B8:DD:36:50:AA:D5:DD:47:FD:4F:A5:8E:36:AC:19:C6:CC:36:42:39:A6:1D:70:6D:E3";
const std::string other_sha1 = "sha-1 6B:AD:4C:73:20:BA:C2:07:6F:2E:31:B8:02:13:18:D7:B0:CE:75:95";

// tolower is undefined for negative values other than EOF, so each char goes through unsigned char
// first.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A description with `session` lines at session level and one data section per entry of `media`.
std::string sdp(std::vector<std::string> session, std::vector<std::vector<std::string>> media) {
  // Lines placed before the first m= line belong to the session, so the session entries must be
  // written before the loop that adds sections.
  std::string out = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (auto& line : session) out += line + "\r\n";
  // An empty entry still produces a section, just without extra lines. That is how {{}} gives one
  // section with no fingerprint, while {} would give no section at all.
  for (std::size_t i = 0; i < media.size(); ++i) {
    out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:" + std::to_string(i) + "\r\n";
    for (auto& line : media[i]) out += line + "\r\n";
  }
  return out;
}

// Cases that need leading blanks or an upper-case attribute name write the whole line themselves
// instead of calling this.
std::string fp(const std::string& value) { return "a=fingerprint:" + value; }

}  // namespace

// Covers how several lines combine into one verdict. If no line matches the certificate the result
// is a mismatch; if some match and others do not, the description names distinct certificates,
// whichever comes first. A malformed line is an error even after a good one, whereas an unknown
// algorithm is an error only when it comes first or stands alone.
TEST(DtlsCertificate, EveryFingerprintLineIsCheckedWithItsOwnAlgorithm) {
  struct Case {
    const char* what;
    std::string sdp;
    std::string error;  // empty: the certificate is the one named
  };
  // The message includes the algorithm of the failing line, so this constant fits only cases whose
  // lines are sha-256.
  const std::string mismatch = "no coincide con la huella sha-256 del SDP";
  const std::string distinct = "el SDP nombra certificados distintos";
  // Most bad values are built from good ones so that a single property is wrong. The one-bit case
  // turns the final 9A into 9B; the wrong-length case puts a 20-byte sha-1 digest under the
  // sha-256 label; the non-hexadecimal case overwrites the first byte, AD, with ZZ.
  const std::vector<Case> cases = {
      {"sha-256 at media level", sdp({}, {{fp(device_sha256)}}), ""},
      {"sha-256 at session level", sdp({fp(device_sha256)}, {{}}), ""},
      {"lower-case digest and upper-case algorithm",
       sdp({}, {{fp("SHA-256 " + lower(device_sha256.substr(8)))}}), ""},
      {"every algorithm, in every section",
       sdp({fp(device_sha1)}, {{fp(device_sha224), fp(device_sha256)}, {fp(device_sha384), fp(device_sha512)}}), ""},
      {"a sha-1 line among several", sdp({}, {{fp(device_sha256), fp(device_sha1)}, {fp(device_sha256)}}), ""},
      {"blanks around the line and between its parts", sdp({}, {{"  a=fingerprint:sha-256   " + device_sha256.substr(8) + "  "}}), ""},
      {"a later line of an unknown algorithm is skipped",
       sdp({}, {{fp(device_sha256), fp("md5 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF")}}), ""},
      {"another certificate's digest", sdp({}, {{fp(other_sha256)}}), mismatch},
      {"another certificate's digest in every section", sdp({fp(other_sha256)}, {{fp(other_sha256)}}), mismatch},
      {"a digest one bit off",
       sdp({}, {{fp(device_sha256.substr(0, device_sha256.size() - 1) + "B")}}), mismatch},
      {"sections naming two certificates", sdp({}, {{fp(device_sha256)}, {fp(other_sha256)}}), distinct},
      {"a section naming a second certificate after the device's", sdp({}, {{fp(device_sha256), fp(other_sha256)}}),
       distinct},
      {"session and section naming two certificates", sdp({fp(other_sha256)}, {{fp(device_sha256)}}), distinct},
      {"two certificates under two algorithms", sdp({}, {{fp(device_sha256)}, {fp(other_sha1)}}), distinct},
      {"no fingerprint line", sdp({}, {{}}), "el SDP no tiene a=fingerprint"},
      {"an attribute name in upper case does not count", sdp({}, {{"A=fingerprint:" + device_sha256}}),
       "el SDP no tiene a=fingerprint"},
      {"only an unknown algorithm", sdp({}, {{fp("md5 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF")}}),
       "el SDP lo nombra con un algoritmo desconocido: md5"},
      // The first line is the one the handshake binds: it cannot go unchecked.
      {"an unknown algorithm first", sdp({}, {{fp("sha-3 AA"), fp(device_sha256)}}),
       "el SDP lo nombra con un algoritmo desconocido: sha-3"},
      {"an algorithm without a digest", sdp({}, {{fp("sha-256")}}), "atributo a=fingerprint malformado: sha-256"},
      {"a digest of the wrong length", sdp({}, {{fp("sha-256 " + device_sha1.substr(6))}}),
       "atributo a=fingerprint malformado: sha-256 " + device_sha1.substr(6)},
      {"a digest that is not hexadecimal", sdp({}, {{fp("sha-1 ZZ" + device_sha1.substr(8))}}),
       "atributo a=fingerprint malformado: sha-1 ZZ" + device_sha1.substr(8)},
      {"a malformed line after a good one", sdp({}, {{fp(device_sha256)}, {fp("sha-1 AD-A9")}}),
       "atributo a=fingerprint malformado: sha-1 AD-A9"},
  };
  // The checks in this loop are non-fatal, so one failing row does not hide the results of the
  // rows after it.
  for (const auto& c : cases) {
    auto checked = rtc::check_dtls_certificate(c.sdp, test::fake_device_certificate);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().to_string();
    } else if (checked) {
      // Handled apart from the comparison below because an accepted certificate has no error to
      // read.
      ADD_FAILURE() << c.what << ": accepted";
    } else {
      EXPECT_EQ(checked.error().to_string(), c.error) << c.what;
    }
  }
}

TEST(DtlsCertificate, ACertificateThatCannotBeReadIsRefused) {
  const std::string offer = sdp({}, {{fp(device_sha256)}});
  // Three ways to be unreadable: no text, PEM framing around a body far too short for a
  // certificate, and a real certificate cut off after 200 characters. The braced list needs
  // elements of a single type, hence the explicit string_view wrappers.
  for (std::string_view pem : {std::string_view{}, std::string_view{"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
                               test::fake_device_certificate.substr(0, 200)}) {
    // The offer is one the device's certificate satisfies, so the refusal can come only from the
    // PEM text.
    auto checked = rtc::check_dtls_certificate(offer, pem);
    // Must be fatal, since the next line reads the error.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(), "no se pudo leer");
  }
  // The counterpart of the mismatch cases: the digest refused for the device is accepted with its
  // own certificate, so the verdict depends on the certificate passed in.
  EXPECT_TRUE(rtc::check_dtls_certificate(sdp({}, {{fp(other_sha256)}}), test::fake_other_certificate));
}
