/*
 * Decides whether browser checks can run on this machine, and runs one as a node child process.
 * browserUnavailable looks for Chromium, node and puppeteer-core in turn and names the first one
 * it misses. runBrowserCheck sends the child's two output streams to files in a fresh folder under
 * /tmp, polls until node exits or the deadline passes, kills the process group, then reads the
 * files back and removes the folder. Both find the executables through the same helpers, so they
 * agree on which ones are used.
 */
#include "support/browser_harness.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qv::testing {

namespace fs = std::filesystem;

namespace {

std::string browserExecutable() {
  // A variable that is set but empty counts as unset.
  const char* c = std::getenv("QV_CHROMIUM");
  return c != nullptr && *c != '\0' ? c : "/usr/bin/chromium";
}

// The first `name` on PATH that can be run, or empty.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  // An empty PATH entry traditionally means the current directory; it is skipped here.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

std::string readBrowserOutput(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// "a\n\nb\n\n" gives "b"; text without a non-empty line gives an empty string.
std::string lastLine(const std::string& text) {
  std::string last;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) last = line;
  return last;
}

}  // namespace

fs::path browserHarnessDir() { return fs::path(QV_SOURCE_ROOT) / "tests" / "support" / "browser"; }

fs::path screenshotDir() { return fs::path(QV_BUILD_ROOT) / "screenshots"; }

std::string browserUnavailable() {
  const std::string chromium = browserExecutable();
  if (::access(chromium.c_str(), X_OK) != 0)
    return "no Chromium at " + chromium + " (install the Debian package chromium: scripts/setup)";
  if (onPath("node").empty()) return "no node on PATH (install the Debian packages nodejs and npm: scripts/setup)";
  if (!fs::exists(browserHarnessDir() / "node_modules" / "puppeteer-core" / "package.json"))
    return "puppeteer-core is not installed (run npm ci in " + browserHarnessDir().string() + ": scripts/setup)";
  return {};
}

browserRun runBrowserCheck(const fs::path& script, const std::vector<std::string>& args, milliseconds timeout) {
  const std::string node = onPath("node");
  if (node.empty()) throw std::runtime_error("node is not on PATH");
  fs::create_directories(screenshotDir());
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char outTemplate[] = "/tmp/qv-browser-XXXXXX";
  if (::mkdtemp(outTemplate) == nullptr) throw std::runtime_error("cannot make a folder for the browser's output");
  const fs::path outDir = outTemplate;
  const fs::path outPath = outDir / "stdout", errPath = outDir / "stderr";
  // The copies that dup2 makes do not inherit O_CLOEXEC, so node keeps only its standard streams
  // and these originals close at execv.
  const int outFD = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errFD = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (outFD < 0 || errFD < 0) throw std::runtime_error("cannot create the browser's output files");

  std::vector<std::string> argv{node, script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // execv wants a null-terminated array of pointers. They point into the strings of `argv`, which
  // must not change from here on.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // putenv stores the pointer it is given instead of copying, so these strings have to stay alive
  // until execv.
  const std::string chromium = "QV_CHROMIUM=" + browserExecutable();
  const std::string shots = "QV_SCREENSHOT_DIR=" + screenshotDir().string();
  // The browser's profile and caches go to the run's own folder.
  const std::string home = "HOME=" + outDir.string();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // A process group of its own, so a time-out ends node and every browser
    // process it started.
    ::setpgid(0, 0);
    ::dup2(outFD, STDOUT_FILENO);
    ::dup2(errFD, STDERR_FILENO);
    const int nullFD = ::open("/dev/null", O_RDONLY);
    ::dup2(nullFD, STDIN_FILENO);
    // A signal mask survives execv, so signals blocked in the test process would otherwise stay
    // blocked in node.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::putenv(const_cast<char*>(chromium.c_str()));
    ::putenv(const_cast<char*>(shots.c_str()));
    ::putenv(const_cast<char*>(home.c_str()));
    ::execv(node.c_str(), cargv.data());
    ::_exit(127);
  }
  ::close(outFD);
  ::close(errFD);
  // The parent sets the group as well, since either process may run first and the kills below need
  // the group to exist.
  if (pid < 0) throw std::runtime_error("fork failed");
  ::setpgid(pid, pid);

  browserRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // An exit through a signal leaves the status empty; 127 also stands for an execv that
      // failed.
      if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
      break;
    }
    // Tested after waitpid, so a node that has already exited is reported with its status even
    // when the deadline has passed.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  // Browser helpers that outlived node belong to its group.
  ::kill(-pid, SIGKILL);
  // Whatever was written before a time-out is still returned.
  run.output = readBrowserOutput(outPath);
  run.errors = readBrowserOutput(errPath);
  run.report = lastLine(run.output);
  std::error_code ignored;
  fs::remove_all(outDir, ignored);
  return run;
}

}  // namespace qv::testing
