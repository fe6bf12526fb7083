#include "runtime/run_server.hpp"

int main(int argc, char** argv) {
  qv::runServer(argc, argv);
  return 0;
}
