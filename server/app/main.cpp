#include "assets/embedded_fs.hpp"
#include "browser/client_digest.hpp"
#include "gamedata/load.hpp"
#include "app/run_server.hpp"
#include "task/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The heap in 2 MB pages where the kernel leaves that to the program
// (transparent huge pages in "madvise" mode). The loaded world is hundreds of
// thousands of small map nodes; with 4 KB pages, first touches and TLB misses
// while allocating and walking them (dear in a virtual machine) took about
// half the CPU time of a start with 10,000 stored players. glibc reads the
// setting only as a process starts, so the server sets it and starts itself
// once more. An operator's own setting of it is kept as it is; a failed
// restart just runs on as is.
void restartWithHugePageHeap(char** argv) {
#if defined(__linux__) && defined(__GLIBC__)
  constexpr std::string_view setting = "glibc.malloc.hugetlb";
  const char* current = std::getenv("GLIBC_TUNABLES");
  if (current && std::string_view(current).find(setting) != std::string_view::npos) return;
  std::string value = current && *current ? std::string(current) + ":" : std::string();
  value += std::string(setting) + "=1";
  if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
#else
  (void)argv;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0) restartWithHugePageHeap(argv);
  qv::catchStopSignals();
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
