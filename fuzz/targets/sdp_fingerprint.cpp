// The DTLS fingerprint reader of a remote SDP. Invariant: a found fingerprint is the algorithm,
// one blank, and the digest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.hpp"
#include "vostel/agent/rtc/viewer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  auto fp = vostel::agent::rtc::sdp_dtls_fingerprint(sdp);
  if (fp) {
    vostel::fuzz::check(fp->find(' ') != std::string::npos, "algorithm and digest");
  } else {
    (void)fp.error().to_string();
  }
  return 0;
}
