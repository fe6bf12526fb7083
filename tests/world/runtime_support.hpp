#pragma once
// Helpers of the zone and world runtime tests: a command that runs a
// function on the zone task, a ready client, the packets written to it, and a
// capture of the standard log.
#include "protocol/bytes.hpp"
#include "support/ready_client.hpp"
#include "task/log.hpp"
#include "world/zone_fn.hpp"
#include "world/zone_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace qv {

// The packets in a stream of written packets (each padded, length at 6..7).
inline std::vector<std::vector<std::uint8_t>> splitPackets(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    const std::size_t n = paddedLength(getU16(bytes, at + 6));
    out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + n, bytes.size())));
    at += n;
  }
  return out;
}

// Sends the standard log to a file of its own for one test.
class logCapture {
 public:
  explicit logCapture(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() / fmt::format("{}_{}", name, ::getpid())) {
    if (openLogFile(dir_.string())) ADD_FAILURE() << "cannot open the log in " << dir_;
  }
  ~logCapture() {
    closeLogFile();
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> lines() const {
    std::ifstream in(dir_ / "server.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(std::min(line.size(), dateLength)));
    return out;
  }

 private:
  static constexpr std::size_t dateLength = std::string_view("2006/01/02 15:04:05 ").size();
  std::filesystem::path dir_;
};

}  // namespace qv
