/*
 * Checks Ed25519 identities, strict base64, public key decoding, fingerprints, device IDs and
 * error texts against published vectors and exact strings. The RFC 8032 table feeds the signing,
 * decoding and fingerprint tests, so a change to its first row reaches all three. Fallible calls
 * return a result object: the tests assert has_value() before they use a value, and compare
 * error() where a refusal is expected. The last test asks the kernel about the memory behind a
 * seed through /proc/self/smaps, which ties it to Linux.
 */
#include "vostel/crypto/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "hex.hpp"
#include "vostel/crypto/base64.hpp"
#include "vostel/crypto/errors.hpp"

namespace vostel::crypto {
namespace {

using test::bytes_of;
using test::hex;
using test::unhex;
using Kind = CryptoError::Kind;

struct Rfc8032Case {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case rfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// sign() takes the message in two parts and must sign their concatenation. Ed25519 is
// deterministic, so wherever the message is cut the signature has to equal the published one byte
// for byte.
TEST(Identity, Rfc8032VectorsAndSplitPoint) {
  for (const auto& c : rfc8032) {
    auto id = Identity::from_seed(unhex(c.seed));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(hex(id->public_key()), c.public_key);
    const auto msg = unhex(c.message);
    EXPECT_EQ(hex(id->sign(ByteView{}, msg)), c.signature);
    EXPECT_EQ(hex(id->sign(msg, ByteView{})), c.signature);
    // Only the third vector, "af82", has two bytes and can be cut in the middle; the empty and
    // one-byte messages are covered by the two calls above.
    if (msg.size() == 2) {
      EXPECT_EQ(hex(id->sign(ByteView(msg).first(1), ByteView(msg).last(1))), c.signature);
    }
  }
}

TEST(Identity, SeedLengthAndClones) {
  // Empty, one byte short and one byte long: the seed must be exactly 32 bytes, with no padding or
  // truncation. The reported length has to be the one passed in.
  for (std::size_t n : {0u, 31u, 33u}) {
    auto id = Identity::from_seed(std::vector<std::uint8_t>(n, 7));
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), CryptoError::invalid_length("clave privada", 32, n));
  }
  EXPECT_EQ(Identity::from_seed(std::vector<std::uint8_t>(31, 7)).error().to_string(),
            "largo inválido para clave privada: se esperaban 32 bytes, llegaron 31");

  const Identity a = Identity::generate();
  const Identity b = Identity::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  Identity copy = a;
  EXPECT_EQ(copy.public_key(), a.public_key());
  // Equal signatures over the same input show that the copy holds the same private key, which
  // equal public keys alone would not prove.
  EXPECT_EQ(copy.sign("p", bytes_of("d")), a.sign("p", bytes_of("d")));
  // seed() must return what from_seed() accepts, so that a stored identity comes back with the
  // same public key.
  auto reloaded = Identity::from_seed(a.seed());
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->public_key(), a.public_key());
  EXPECT_EQ(a.public_key_b64(), b64_encode(a.public_key()));
}

TEST(Base64, EncodeLengthsAndStrictDecode) {
  // Every 3 bytes become 4 characters and a partial group is padded: 32 = 10 * 3 + 2 gives 11
  // groups, 44 characters and one '='. 16 and 64 both leave one byte over, hence "==".
  EXPECT_EQ(b64_encode(std::vector<std::uint8_t>(32, 1)).size(), 44u);
  EXPECT_TRUE(b64_encode(std::vector<std::uint8_t>(32, 1)).ends_with("E="));
  EXPECT_EQ(b64_encode(std::vector<std::uint8_t>(16, 1)).size(), 24u);
  EXPECT_TRUE(b64_encode(std::vector<std::uint8_t>(16, 1)).ends_with("=="));
  EXPECT_EQ(b64_encode(std::vector<std::uint8_t>(64, 1)).size(), 88u);
  EXPECT_TRUE(b64_encode(std::vector<std::uint8_t>(64, 1)).ends_with("=="));
  // The bits 11111011 11111111 split into 62, 63 and 60, which are '+', '/' and '8' in the
  // standard alphabet. This input tells it apart from the URL-safe one, which writes "-_8=".
  EXPECT_EQ(b64_encode(std::string_view("\xfb\xff")), "+/8=");

  struct Case {
    const char* text;
    bool ok;
  };
  // Each byte string has a single accepted spelling. "QR==" is refused because 'R' is 17, binary
  // 010001, and its low four bits belong to no byte and must be zero; "QUJ=" leaves the bits 01 in
  // the same way, while "QUI=" leaves 00. The other refusals are missing, extra or misplaced
  // padding, whitespace and the URL-safe alphabet.
  const Case cases[] = {
      {"", true},       {"QQ==", true},   {"QUI=", true},    {"QUJD", true},   {"+/8=", true},
      {"QQ", false},    {"QQ=", false},   {"QQ===", false},  {"QR==", false},  {"QUJ=", false},
      {"QUJ", false},   {"QU JD", false}, {"QUJD\n", false}, {"-_8=", false},  {"====", false},
      {"Q===", false},  {"QQ==QQ==", false}, {"QUJD=", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64_decode(c.text).has_value(), c.ok) << c.text;
  }
  // Lengths 0 to 69 go through each remainder modulo 3 many times, including the empty input. The
  // factor 37 is odd, so the bytes within one buffer are all different and a swapped or lost byte
  // shows.
  for (std::size_t n = 0; n < 70; ++n) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 5);
    EXPECT_EQ(b64_decode(b64_encode(data)), data);
  }
}

TEST(PublicKeyDecoding, ChecksInOrder) {
  const auto pk = unhex(rfc8032[0].public_key);
  auto ok = decode_public_key(b64_encode(pk));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(hex(ok->bytes()), rfc8032[0].public_key);

  // Without its '=' the text still carries all 32 bytes, so the expected error is about the
  // encoding and not the length.
  std::string unpadded = b64_encode(pk);
  unpadded.pop_back();
  EXPECT_EQ(decode_public_key(unpadded).error(), CryptoError::invalid_encoding("clave pública"));
  // Well-formed base64 of 31 bytes passes the encoding step and must stop at the length.
  EXPECT_EQ(decode_public_key(b64_encode(std::vector<std::uint8_t>(31, 0))).error(),
            CryptoError::invalid_length("clave pública", 32, 31));

  // y = 2 has no x on the curve.
  auto not_point = std::vector<std::uint8_t>(32, 0);
  not_point[0] = 2;
  EXPECT_EQ(decode_public_key(b64_encode(not_point)).error().kind, Kind::InvalidPublicKey);
  // y = p + 1 (non-canonical 1) and "negative zero" x are refused by the RFC 8032 rules.
  auto y_over_p = unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_EQ(decode_public_key(b64_encode(y_over_p)).error().kind, Kind::InvalidPublicKey);
  // The top bit of the last byte is the sign of x. Here y = 1 forces x = 0, which has no negative,
  // so the 0x80 makes a second spelling of the neutral point.
  auto negative_zero = unhex("0100000000000000000000000000000000000000000000000000000000000080");
  EXPECT_EQ(decode_public_key(b64_encode(negative_zero)).error().kind, Kind::InvalidPublicKey);
  // The neutral point decodes; small order is refused later, by the signature check.
  auto neutral = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_TRUE(decode_public_key(b64_encode(neutral)).has_value());
}

TEST(Fingerprint, DigestAndText) {
  const auto pk = unhex(rfc8032[0].public_key);
  PublicKeyBytes key;
  std::copy(pk.begin(), pk.end(), key.begin());
  const Fingerprint fp = fingerprint(key);
  // SHA-256("vostel/fingerprint/v1" ‖ key), first half.
  std::vector<std::uint8_t> input = bytes_of("vostel/fingerprint/v1");
  input.insert(input.end(), pk.begin(), pk.end());
  // 21 label bytes, with no terminating zero, plus 32 key bytes.
  ASSERT_EQ(input.size(), 53u);
  std::array<std::uint8_t, 32> digest;
  crypto_hash_sha256(digest.data(), input.data(), input.size());
  EXPECT_EQ(hex(fp.bytes), hex(std::vector<std::uint8_t>(digest.begin(), digest.begin() + 16)));

  const std::string text = fingerprint_to_string(fp);
  // 16 bytes give 32 hex digits and 15 colons between them, 47 characters in all.
  EXPECT_EQ(text.size(), 47u);
  EXPECT_NE(text.front(), ':');
  EXPECT_NE(text.back(), ':');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every group is two digits and a colon, so the colons fall on indices 2, 5, 8 and so on up to
    // 44.
    if (i % 3 == 2) EXPECT_EQ(text[i], ':');
    else EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] >= 'A' && text[i] <= 'F'));
  }
  // 0x0a shows that the leading zero is kept, and 0xff that the digits are upper case.
  Fingerprint ten;
  ten.bytes.fill(0x0a);
  ten.bytes[1] = 0xff;
  EXPECT_EQ(fingerprint_to_string(ten), "0A:FF:0A:0A:0A:0A:0A:0A:0A:0A:0A:0A:0A:0A:0A:0A");
  std::ostringstream os;
  os << ten;
  EXPECT_EQ(os.str(), fingerprint_to_string(ten));
}

TEST(DeviceIdParsing, SeparatorsAndRefusals) {
  const DeviceId want = *parse_device_id("123456789");
  // Hyphens, spaces, dots and tabs are skipped wherever they stand, even repeated or at the ends;
  // only the nine digits count.
  for (const char* ok : {"123456789", "123-456-789", "123 456 789", "123.456.789", "\t123456789", " -1.2 3--4567 89. "}) {
    auto id = parse_device_id(ok);
    ASSERT_TRUE(id.has_value()) << ok;
    EXPECT_EQ(*id, want);
  }
  EXPECT_EQ(device_id_to_string(want), "123456789");
  // Leading zeros are part of the ID, so the text form must always pad to nine digits.
  EXPECT_EQ(device_id_to_string(*parse_device_id("000000000")), "000000000");
  EXPECT_EQ(device_id_to_string(*parse_device_id("001 002 003")), "001002003");

  // The last two hold UTF-8 beyond ASCII: a no-break space, which is not a separator, and an
  // Arabic-Indic nine, which is not counted as the ninth digit. The literal is split after \xa0
  // because a hex escape would otherwise swallow the digits that follow.
  for (const char* bad : {"12345678", "1234567890", "123456789a", "1234\n56789", "123_456_789", "",
                          "123\r456789", "123\xc2\xa0" "456789", "12345678\xd9\xa9"}) {
    auto id = parse_device_id(bad);
    ASSERT_FALSE(id.has_value()) << bad;
    EXPECT_EQ(id.error().to_string(), "device ID inválido: deben ser 9 dígitos");
  }
}

TEST(CryptoErrorText, EveryVariant) {
  // The texts are compared in full, so any change of wording has to be made here too. The values
  // 255 and 5000000000 check that a version prints as a number and that a sequence number above 32
  // bits is not cut.
  const std::pair<CryptoError, const char*> cases[] = {
      {CryptoError::invalid_length("clave privada", 32, 31), "largo inválido para clave privada: se esperaban 32 bytes, llegaron 31"},
      {CryptoError::invalid_encoding("clave pública"), "codificación inválida en clave pública"},
      {CryptoError::of(Kind::InvalidPublicKey), "clave pública inválida"},
      {CryptoError::of(Kind::InvalidSignature), "firma inválida"},
      {CryptoError::of(Kind::InvalidFingerprint), "formato de fingerprint inválido"},
      {CryptoError::of(Kind::InvalidDeviceId), "device ID inválido: deben ser 9 dígitos"},
      {CryptoError::version_mismatch(1, 2), "versión de handshake incompatible: local 1, remota 2"},
      {CryptoError::of(Kind::NonContributoryKeyExchange), "el intercambio de claves no fue contributorio"},
      {CryptoError::of(Kind::KeyConfirmationFailed), "falló la confirmación de clave"},
      {CryptoError::channel_taken("vostel/control"), "el canal vostel/control ya fue entregado"},
      {CryptoError::of(Kind::MalformedFrame), "frame malformado"},
      {CryptoError::unsupported_frame_version(2), "versión de frame no soportada: 2"},
      {CryptoError::unsupported_frame_version(255), "versión de frame no soportada: 255"},
      {CryptoError::of(Kind::DecryptionFailed), "fallo al descifrar"},
      {CryptoError::of(Kind::EncryptionFailed), "fallo al cifrar"},
      {CryptoError::sequence_violation(0, 5000000000ull), "número de secuencia inválido: se esperaba 0, llegó 5000000000"},
      {CryptoError::of(Kind::NonceExhausted), "espacio de nonce agotado: hace falta un rekey"},
      {CryptoError::of(Kind::InvalidCredential), "credencial inválida"},
      {CryptoError::weak_credential("muy corta"), "la credencial no cumple la política: muy corta"},
      {CryptoError::of(Kind::CredentialExpired), "el código expiró o ya fue usado"},
      {CryptoError::of(Kind::KdfFailure), "fallo del KDF"},
      {CryptoError::of(Kind::InvalidJson), "JSON inválido"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.to_string(), text) << err.name();
  // Counting from 0 in the order of the table, with the two frame versions as one kind,
  // SequenceViolation is 14 and InvalidJson is 20. Inserting a kind before them would shift these
  // numbers.
  EXPECT_EQ(CryptoError::of(Kind::InvalidJson).number(), 20);
  EXPECT_EQ(CryptoError::of(Kind::SequenceViolation).number(), 14);
  // Context goes in front of the cause, joined by ": ", and the cause keeps its own text.
  Error wrapped = Error(CryptoError::of(Kind::InvalidSignature)).context("el hs_resp no valida: firma o binding");
  EXPECT_EQ(wrapped.to_string(), "el hs_resp no valida: firma o binding: firma inválida");
}

// The flags the kernel shows for the mapping that holds `address` ("VmFlags:" of smaps).
std::string mapping_flags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    // A header has only lower-case hex digits before its first dash, and that dash comes before
    // the first space: in "7f00-8000 rw-p" they are at 4 and 9. Field lines begin with a capital
    // letter and fail this test.
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      const auto from = std::stoull(line.substr(0, dash), nullptr, 16);
      const auto to = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      // The end address is exclusive; an address equal to `to` belongs to the next mapping, if
      // there is one.
      inside = from <= at && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

TEST(Identity, SeedLivesInLockedMemoryLeftOutOfCoreDumpsSharedByCopies) {
  const Identity id = Identity::generate();
  const std::string flags = mapping_flags(id.seed().data());
  // The leading space makes the search match a whole two-letter flag, since the flags are
  // separated by spaces.
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;  // not dumped
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // the sanitizers turn mlock into nothing
  EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;  // locked out of swap
#endif
  const Identity copy = id;
  // The same address, not merely equal bytes: a copy points at the one locked seed instead of
  // making a second one in other memory.
  EXPECT_EQ(copy.seed().data(), id.seed().data());
}

}  // namespace
}  // namespace vostel::crypto
