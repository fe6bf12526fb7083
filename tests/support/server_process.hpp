#pragma once
// Runs the real server executable (QV_SERVER_BINARY) for end-to-end tests:
// in a fresh temporary directory, with its standard error captured, and
// stopped with a signal.
#include "support/net_client.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

// A temporary directory removed with everything in it.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The free ports of one server run (HTTPS stays on 8443).
struct serverPorts {
  int login = 0;
  int world = 0;  // the chat port is world + 1
  int http = 0;
  static serverPorts pick();
  std::vector<std::string> args() const;
};

// How a process ended: `status` for a normal exit, `signal` when a signal
// ended it.
struct exitInfo {
  std::optional<int> status;
  std::optional<int> signal;
};

// A server's start or end: under a sanitizer on a busy machine it takes well
// over the socket time-out; a process that is quicker ends the wait at once.
inline constexpr milliseconds processTimeout{60000};

class serverProcess {
 public:
  // Starts the server in `dir` (made when missing) with `args`; a
  // `threadLimit` above 0 caps the threads of its user (RLIMIT_NPROC).
  // `interruptsIgnored`: started with SIGINT ignored, as a shell without job
  // control starts a background job. A `descriptorLimit` above 0 sets its
  // descriptor limit (RLIMIT_NOFILE, soft and hard).
  serverProcess(std::filesystem::path dir, std::vector<std::string> args, unsigned threadLimit = 0,
                bool interruptsIgnored = false, unsigned descriptorLimit = 0);
  ~serverProcess();  // kills the process when it still runs
  serverProcess(const serverProcess&) = delete;
  serverProcess& operator=(const serverProcess&) = delete;

  // The executable under test.
  static std::string binary();

  // Waits until `text` appears on its standard error; false when it ended or
  // the time-out passed first.
  bool waitForOutput(const std::string& text, milliseconds timeout = defaultTimeout);
  // Waits for the listening line.
  bool waitListening(milliseconds timeout = processTimeout) {
    return waitForOutput("Listening on all interfaces", timeout);
  }
  // Waits until the process holds `file` open; false when it ended or the
  // time-out passed first.
  bool waitForOpenFile(const std::filesystem::path& file, milliseconds timeout = processTimeout);
  void sendSignal(int sig);
  // Waits for the end; nullopt on time-out.
  std::optional<exitInfo> wait(milliseconds timeout = processTimeout);

  // Everything written on standard error so far.
  std::string output() const;
  // The log file (empty when missing).
  std::string logFile() const;
  const std::filesystem::path& dir() const { return dir_; }
  int pid() const { return pid_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path stderrPath_;
  int pid_ = -1;
  std::optional<exitInfo> ended_;
};

// Runs the server to its end (for start-ups that must fail) and answers how it
// ended and what it wrote on standard error.
struct runResult {
  exitInfo exit;
  std::string output;
};
runResult runServerToEnd(const std::filesystem::path& dir, std::vector<std::string> args,
                         milliseconds timeout = processTimeout);

// The descriptors a process holds open right now.
std::size_t openDescriptors(int pid);
// Waits (bounded) until the process holds at most `atMost` descriptors:
// connections close a moment after the client sees their end. Answers the
// last count.
std::size_t settleDescriptors(int pid, std::size_t atMost);
// Waits (bounded) until the process's count of descriptors has stayed the
// same for a while (what a baseline is taken from) and answers it.
std::size_t steadyDescriptors(int pid);

// The lines of a text, without their line breaks.
std::vector<std::string> lines(const std::string& text);
// A log line's message: the text after "YYYY/MM/DD hh:mm:ss ".
std::string logMessage(const std::string& line);

}  // namespace qv::testing
