#include "task/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace qv {

namespace {
error sysError(std::string_view op, const std::string& path) {
  return errorf("{} {}: {}", op, path, std::strerror(errno));
}

std::string randomPart() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10'000'000'000ULL);
}
}  // namespace

error writeFileAtomic(const std::string& target, std::string_view data, mode_t mode) {
  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = dir + "/." + base + "-" + randomPart() + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return sysError("open", tmp);

  bool renamed = false;
  auto cleanup = [&] {
    if (fd >= 0) ::close(fd);
    if (!renamed) ::unlink(tmp.c_str());
  };

  for (std::string_view rest = data; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error e = sysError("write", tmp);
      cleanup();
      return e;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, mode) != 0) {
    error e = sysError("chmod", tmp);
    cleanup();
    return e;
  }
  if (::fsync(fd) != 0) {
    error e = sysError("sync", tmp);
    cleanup();
    return e;
  }
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) {
    error e = sysError("close", tmp);
    cleanup();
    return e;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    error e = errorf("rename {} {}: {}", tmp, target, std::strerror(errno));
    cleanup();
    return e;
  }
  renamed = true;
  cleanup();
  return {};
}

}  // namespace qv
