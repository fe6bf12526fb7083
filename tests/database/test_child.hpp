#pragma once
// Starts this test program again as a child process running only `test`,
// with `settings` ("NAME=value") added to the environment; the crash tests
// kill such a child and then inspect what it left on disk.
#include <spawn.h>
#include <sys/types.h>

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

}  // namespace qv
