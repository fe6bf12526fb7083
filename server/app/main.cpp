#include "assets/embedded_fs.hpp"
#include "browser/client_digest.hpp"
#include "gamedata/load.hpp"
#include "app/run_server.hpp"
#include "task/log.hpp"

int main(int argc, char** argv) {
  // The game content is complete and checked before anything else runs;
  // the server never starts on partly loaded content.
  if (qv::error e = qv::loadGameData(qv::embeddedFiles().sub("gamedata"))) {
    qv::logLine(e.message());
    return 1;
  }
  // The browser client's cache validators rest on this digest; a client tree
  // that cannot be read is a broken build, not something to serve around.
  if (qv::error e = qv::loadClientDigest(qv::embeddedFiles().sub("assets"))) {
    qv::logLine(e.message());
    return 1;
  }
  qv::runServer(argc, argv);
  return 0;
}
