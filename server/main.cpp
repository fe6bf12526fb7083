#include "assets/embedded_fs.hpp"
#include "gamedata/load.hpp"
#include "runtime/run_server.hpp"
#include "task/log.hpp"

int main(int argc, char** argv) {
  // The game content is complete and checked before anything else runs;
  // the server never starts on partly loaded content.
  if (qv::error e = qv::loadGameData(qv::embeddedFiles().sub("gamedata"))) {
    qv::logLine(e.message());
    return 1;
  }
  qv::runServer(argc, argv);
  return 0;
}
