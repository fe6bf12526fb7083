#include "task/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace qv {

namespace {
std::mutex fileMu;
int fileFD = -1;
std::atomic<bool> traceOn{false};

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

std::string formatLogLine(std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

error openLogFile(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return errorf("mkdir {}: {}", dir, std::strerror(errno));
  }
  const std::string path = dir + "/server.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errorf("open {}: {}", path, std::strerror(errno));
  std::lock_guard g(fileMu);
  if (fileFD >= 0) ::close(fileFD);
  fileFD = fd;
  return {};
}

void closeLogFile() {
  std::lock_guard g(fileMu);
  if (fileFD >= 0) ::close(fileFD);
  fileFD = -1;
}

void enableTrace(bool on) { traceOn = on; }
bool traceEnabled() { return traceOn; }

void logLine(std::string_view message) {
  const std::string line = formatLogLine(message);
  std::lock_guard g(fileMu);
  writeAll(STDERR_FILENO, line);
  if (fileFD >= 0) writeAll(fileFD, line);
}

void traceLine(std::string_view message) {
  if (!traceOn) return;
  const std::string line = formatLogLine(message);
  std::lock_guard g(fileMu);
  if (fileFD >= 0) writeAll(fileFD, line);
}

}  // namespace qv
