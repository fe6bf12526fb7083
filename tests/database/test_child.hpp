#pragma once
// Starts this test program again as a child process running only `test`,
// with `settings` ("NAME=value") added to the environment; the crash tests
// kill such a child and then inspect what it left on disk.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

extern char** environ;

namespace qv {

// The child's process id, or -1 when it could not be started.
inline pid_t spawnTestChild(const std::string& test, const std::vector<std::string>& settings) {
  std::vector<std::string> env = settings;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=" + test;
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return child;
}

// One round of a crash test: the child reports its durable steps one line
// each down the pipe named by `fdVariable`; once it reported `reports` of
// them (or `firstReport` has passed, the first being due by then), it runs
// on for `delay` and is killed with SIGKILL.
struct killedTestChild {
  std::vector<std::string> lines;  // every complete line it reported, in order
  std::string failure;             // what went wrong with the round; empty when it ran as meant
};

inline killedTestChild runAndKillTestChild(const std::string& test, std::vector<std::string> settings,
                                           const std::string& fdVariable, std::chrono::milliseconds delay,
                                           std::size_t reports = 1,
                                           std::chrono::seconds firstReport = std::chrono::seconds(30)) {
  killedTestChild out;
  int fds[2];
  if (::pipe(fds) != 0) {
    out.failure = "no pipe";
    return out;
  }
  settings.push_back(fdVariable + "=" + std::to_string(fds[1]));
  const pid_t child = spawnTestChild(test, settings);
  ::close(fds[1]);
  if (child <= 0) {
    ::close(fds[0]);
    out.failure = "the child did not start";
    return out;
  }
  std::string pending;
  const auto drain = [&](int timeoutMS) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeoutMS) <= 0) return false;
    char buf[8192];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
      out.lines.push_back(pending.substr(0, end));
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + firstReport;
  bool ended = false;
  while (out.lines.size() < std::max<std::size_t>(reports, 1) && std::chrono::steady_clock::now() < deadline)
    if (!drain(200) && ::waitpid(child, nullptr, WNOHANG) == child) {
      ended = true;
      break;
    }
  const auto killAt = std::chrono::steady_clock::now() + delay;
  while (!ended && std::chrono::steady_clock::now() < killAt) drain(5);
  if (!ended) {
    ::kill(child, SIGKILL);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) {
      out.failure = "the child could not be waited for";
    } else if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      out.failure = "the child ended by itself: " + std::to_string(status);
    }
  } else {
    out.failure = out.lines.empty() ? "the child ended before its first report" : "the child ended by itself";
  }
  while (drain(0)) {
  }
  ::close(fds[0]);
  if (out.failure.empty() && out.lines.empty()) out.failure = "nothing was reported";
  return out;
}

}  // namespace qv
