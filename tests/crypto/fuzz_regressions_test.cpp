// Inputs found by the fuzz targets that once got through.
#include <gtest/gtest.h>

#include <string>

#include "vostel/crypto/base64.hpp"

namespace vostel::crypto {
namespace {

TEST(FuzzRegressions, Base64RefusesBytesAboveAscii) {
  // Each decoded as if the high byte were a base64 digit.
  for (const std::string text : {"\x9aZJJ", "QUJD\xff\xff==", "AAA\x80"}) {
    EXPECT_FALSE(b64_decode(text).has_value()) << text;
  }
  EXPECT_TRUE(b64_decode("QUJD").has_value());
}

}  // namespace
}  // namespace vostel::crypto
