// The end-to-end programs' entry: each test process first takes a network of
// its own (before GoogleTest or anything else starts a thread), so its
// servers' ports never meet another process's.
#include "support/private_network.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Without a network of its own, every test process on the machine (of any
// build tree) would meet the others at the HTTPS port, which is always 8443:
// such processes take turns, holding a lock on one shared file until they end.
void waitForTheMachinesPorts() {
  const char* path = "/tmp/qv-e2e-ports.lock";
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // Another user's tests may lock it too, whatever the umask made of it.
    (void)::fchmod(fd, 0666);
  } else {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    std::fprintf(stderr, "cannot open %s (%s); running without waiting for other test processes\n", path,
                 std::strerror(errno));
    return;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "cannot lock %s (%s); running without waiting for other test processes\n", path,
                   std::strerror(errno));
      return;
    }
  }
  // The descriptor stays open: the lock ends with this process. Close-on-exec
  // keeps it from the servers, so one left behind cannot hold it.
}

}  // namespace

int main(int argc, char** argv) {
  const bool privateNetwork = qv::testing::enterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest's discovery) starts no server.
  if (!privateNetwork && !GTEST_FLAG_GET(list_tests)) {
    std::fprintf(stderr,
                 "no private network namespace here; the tests use the machine's ports one process at a time\n");
    waitForTheMachinesPorts();
  }
  return RUN_ALL_TESTS();
}
