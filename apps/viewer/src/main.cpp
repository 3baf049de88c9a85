#include <sys/prctl.h>

#include "run.hpp"

static void init_web_resources() { Q_INIT_RESOURCE(web); }

int main(int argc, char** argv) {
#ifdef NDEBUG
  // The process holds passwords, trust tokens and the identity: no core dump of it, and no other
  // process of the same user reading its memory. A build for debugging keeps both possible.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  init_web_resources();
  return vostel::viewer::run(argc, argv, vostel::app_core::dispatch);
}
