#pragma once

#include <string>

namespace vostel::test {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed P-256 certificate for DNS name "localhost", valid for a day.
TestCertificate make_test_certificate();

}  // namespace vostel::test
