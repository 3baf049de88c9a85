// One start of the viewer's back end, as many as a test wants at once: waits until the given
// wall-clock instant, then builds the application state on the data folder (the folder lock, the
// store, the identity) with the real credential store under the service VOSTEL_TEST_SERVICE, and
// prints "fingerprint=<fp>" or "error=<text>". Exit status 0 on success.
//
//   vostel-start-once FOLDER START_NS
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vostel/app_core/setup.hpp"
#include "vostel/keychain/system_credential_store.hpp"
#include "vostel/runtime/runtime.hpp"

using namespace vostel;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* service = std::getenv("VOSTEL_TEST_SERVICE");
  if (!service) return 2;
  auto store = keychain::make_system_credential_store(service);
  rt::Runtime runtime(1);
  const long long at = std::atoll(argv[2]);
  timespec ts{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
  auto state = app_core::setup_state(argv[1], store, runtime.executor());
  if (!state) {
    std::printf("error=%s\n", state.error().to_string().c_str());
    return 1;
  }
  const auto fp = crypto::fingerprint_to_string(crypto::fingerprint((*state)->identity().public_key()));
  std::printf("fingerprint=%s\n", fp.c_str());
  std::fflush(stdout);
  return 0;
}
