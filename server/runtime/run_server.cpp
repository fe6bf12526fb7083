#include "runtime/run_server.hpp"

#include "assets/embedded_fs.hpp"
#include "task/log.hpp"

namespace qv {

void runServer(int, char**) {
  // Placeholder until the start-up sequence lands.
  logf("embedded files: {}", embeddedFiles().files().size());
}

}  // namespace qv
