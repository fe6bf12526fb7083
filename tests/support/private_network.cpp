#include "support/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace qv::testing {

namespace {

bool entered = false;

bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool loopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool enterPrivateNetwork() {
  if (entered) return true;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // The user namespace first: it is what allows the network one without
  // root, and alone it changes nothing the tests can see.
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  // The same ids inside, so files made by the servers belong to the user.
  (void)writeFile("/proc/self/setgroups", "deny");
  if (!writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
    return false;
  }
  if (::unshare(CLONE_NEWNET) != 0) return false;
  entered = loopbackUp();
  return entered;
}

bool inPrivateNetwork() { return entered; }

}  // namespace qv::testing
