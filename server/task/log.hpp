#pragma once
// The two process-wide logs. The standard log writes every line to standard
// error and, once openLogFile succeeded, to logs/server.log; the trace log
// writes to the file alone and only after enableTrace(). Lines look like
// "2006/01/02 15:04:05 message" in local time; each is one write.
#include "task/error.hpp"

#include <fmt/core.h>

#include <string>
#include <string_view>

namespace qv {

// Creates `dir` (0755) when missing and opens dir/server.log for appending (0644).
error openLogFile(const std::string& dir = "logs");
void closeLogFile();
// Points the trace log at the open log file.
void enableTrace(bool on);
bool traceEnabled();

// Writes one standard log line.
void logLine(std::string_view message);
// Writes one trace line (nothing when tracing is off).
void traceLine(std::string_view message);
// The line layout, for tests: "YYYY/MM/DD hh:mm:ss message\n".
std::string formatLogLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void tracef(fmt::format_string<Args...> f, Args&&... args) {
  if (traceEnabled()) traceLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace qv
