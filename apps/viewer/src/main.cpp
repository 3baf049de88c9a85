#include "run.hpp"

static void init_web_resources() { Q_INIT_RESOURCE(web); }

int main(int argc, char** argv) {
  init_web_resources();
  return vostel::viewer::run(argc, argv, vostel::app_core::dispatch);
}
