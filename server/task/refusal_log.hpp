#pragma once
// Refusals of anonymous clients, summarised per address block: a flood writes
// a line a minute per block instead of one per attempt.
#include "task/clock.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qv {

// Refusals of anonymous clients, summarised per address block (an IPv4 /24,
// an IPv6 /48): the first line of a kind from a block is logged as it comes,
// the same line from that block within the next `window` is only counted, and
// the count goes with the first such line after the window. A flood from one
// block writes a line a minute, however many addresses it uses.
inline constexpr std::chrono::seconds refusalLogWindow{60};

class refusalLog {
 public:
  refusalLog(const clock& clk, nanoseconds window);
  refusalLog(const refusalLog&) = delete;
  refusalLog& operator=(const refusalLog&) = delete;

  // The line to log now for a refusal of `address` (counted for its block),
  // or nullopt when it is only counted.
  std::optional<std::string> note(const std::string& address, const std::string& line);

 private:
  struct kind {
    steadyTime loggedAt;
    std::size_t counted = 0;
  };
  const clock* clock_;
  const nanoseconds window_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, kind> kinds_;
  static constexpr std::size_t minimumSweep = 1024;
  std::size_t sweepAt_ = minimumSweep;
};

}  // namespace qv
