#pragma once
// Sends the standard log to a file of its own for one test and reads its
// lines back without their date and time.
#include "task/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace qv {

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
