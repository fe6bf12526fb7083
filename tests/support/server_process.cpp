/*
 * Starts the server executable as a child process and watches it from outside, through its
 * standard error file, its log, its descriptor list under /proc and waitpid. A serverProcess forks
 * in its constructor; its waiting methods then poll until their condition holds, the child ends or
 * the deadline passes. Whichever of them reaps the child stores the result in ended_, which the
 * others check first, because a child can be reaped just once. Free functions run a server to its
 * end, take its output apart and count descriptors.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qv::testing {

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

exitInfo decode(int status) {
  // A child that has terminated sets exactly one of the two fields.
  exitInfo e;
  if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

}  // namespace

tempDir::tempDir() {
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() / fmt::format("qv-e2e-{:08x}", rd());
    // A name already taken answers false and draws another one; other failures throw.
    if (fs::create_directory(path_)) break;
  }
}

tempDir::~tempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

serverPorts serverPorts::pick() {
  serverPorts p;
  p.world = freePortPair();
  do {
    // With world at 7000, both 7000 and 7001 are barred, the second being the chat port.
    p.login = freePort();
  } while (p.login == p.world || p.login == p.world + 1 || p.login == 8443);
  do {
    p.http = freePort();
  } while (p.http == p.world || p.http == p.world + 1 || p.http == p.login || p.http == 8443);
  return p;
}

std::vector<std::string> serverPorts::args() const {
  return {fmt::format("-login-port={}", login), fmt::format("-world-port={}", world),
          fmt::format("-http-port={}", http)};
}

std::string serverProcess::binary() {
  const char* b = std::getenv("QV_SERVER_BINARY");
  if (b == nullptr || *b == '\0') throw std::runtime_error("QV_SERVER_BINARY is not set");
  return b;
}

serverProcess::serverProcess(fs::path dir, std::vector<std::string> args, unsigned threadLimit, bool interruptsIgnored,
                             unsigned descriptorLimit)
    : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  // Standard error goes beside the working directory, so the server's own
  // tree holds only what it made.
  stderrPath_ = dir_.parent_path() / (dir_.filename().string() + ".stderr");
  const std::string bin = binary();
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  // execv wants a null-terminated array of pointers. These borrow the buffers of argv, so argv
  // must not change from here on. Building it before the fork spares the child any allocation.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const int errFD = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (errFD < 0) throw std::runtime_error("cannot create the output file");
  pid_ = ::fork();
  if (pid_ == 0) {
    // A child that cannot become the server leaves through _exit, which skips the test program's
    // exit handlers and buffered output. It reports 127 when the directory or the executable fails
    // and 126 when a limit does.
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    ::dup2(errFD, STDERR_FILENO);
    const int nullFD = ::open("/dev/null", O_RDWR);
    ::dup2(nullFD, STDIN_FILENO);
    ::dup2(nullFD, STDOUT_FILENO);
    // The test's signal mask and handlers must not leak into the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, interruptsIgnored ? SIG_IGN : SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (threadLimit > 0) {
      const rlimit limit{threadLimit, threadLimit};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(126);
    }
    if (descriptorLimit > 0) {
      const rlimit limit{descriptorLimit, descriptorLimit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::execv(bin.c_str(), cargv.data());
    ::_exit(127);
  }
  ::close(errFD);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

serverProcess::~serverProcess() {
  // A child already reaped must not be signalled, as its pid may belong to another process by now.
  // The waitpid after the kill keeps it from staying behind as a zombie.
  if (!ended_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

bool serverProcess::waitForOutput(const std::string& text, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (ended_) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = decode(status);
      // Looks once more: the text may have been written between the last look and the exit.
      return output().find(text) != std::string::npos;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

bool serverProcess::waitForOpenFile(const fs::path& file, milliseconds timeout) {
  // The links under /proc hold resolved absolute paths, so the wanted path is resolved too;
  // weakly, because the server may not have made the file yet.
  const fs::path wanted = fs::weakly_canonical(file);
  const fs::path fds = fs::path("/proc") / std::to_string(pid_) / "fd";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Descriptors come and go while the list is read: one that went is passed over.
    std::error_code ec;
    for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code linkError;
      const fs::path target = fs::read_symlink(it->path(), linkError);
      if (!linkError && target == wanted) return true;
    }
    if (ended_) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = decode(status);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

void serverProcess::sendSignal(int sig) {
  if (!ended_) ::kill(pid_, sig);
}

std::optional<exitInfo> serverProcess::wait(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Once any waiting method has seen the end, this answers at once from ended_, even with a
  // timeout of zero.
  while (!ended_) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = decode(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return ended_;
}

std::string serverProcess::output() const { return readAll(stderrPath_); }

std::string serverProcess::logFile() const { return readAll(dir_ / "logs" / "server.log"); }

runResult runServerToEnd(const fs::path& dir, std::vector<std::string> args, milliseconds timeout) {
  serverProcess p(dir, std::move(args));
  runResult r;
  if (auto e = p.wait(timeout)) {
    r.exit = *e;
  } else {
    p.sendSignal(SIGKILL);
    // Reaps the killed child, so that the output read below is final. r.exit is left empty, which
    // is how a caller tells a time-out from an end of the server's own.
    p.wait();
  }
  r.output = p.output();
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  // A final line break adds no empty line: "a\n\nb\n" gives "a", "" and "b".
  return out;
}

std::string logMessage(const std::string& line) {
  // "2006/01/02 15:04:05 " is 20 characters.
  if (line.size() < 20 || line[4] != '/' || line[10] != ' ' || line[13] != ':' || line[19] != ' ') return line;
  return line.substr(20);
}

std::size_t openDescriptors(int pid) {
  // Stays 0 when the process is gone or its list cannot be opened.
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::size_t settleDescriptors(int pid, std::size_t atMost) {
  std::size_t n = openDescriptors(pid);
  // 600 polls of 50 ms bound the wait to about 30 seconds; a count still above atMost is returned
  // for the caller to judge.
  for (int i = 0; i < 600 && n > atMost; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = openDescriptors(pid);
  }
  return n;
}

std::size_t steadyDescriptors(int pid) {
  // Two seconds without a change is far longer than a closed connection takes
  // to leave the server; thirty in all, as settleDescriptors.
  constexpr auto poll = std::chrono::milliseconds(50);
  constexpr int steadyPolls = 40, maxPolls = 600;
  std::size_t n = openDescriptors(pid);
  for (int i = 0, same = 0; i < maxPolls && same < steadyPolls; ++i) {
    std::this_thread::sleep_for(poll);
    const std::size_t now = openDescriptors(pid);
    // Counts of 12, 12, 13 take same to 1 and back to 0. When the polls run out, the last count is
    // returned even though it never settled.
    same = now == n ? same + 1 : 0;
    n = now;
  }
  return n;
}

}  // namespace qv::testing
