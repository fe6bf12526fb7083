/*
 * Gives a test its own empty directory, named from the process id, suite and test so that runs
 * side by side do not meet, and lets GoogleTest print an error value.
 */
#pragma once
// A temporary directory per test, removed afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "task/error.hpp"

#include <ostream>

namespace qv {

inline std::ostream& operator<<(std::ostream& o, const error& e) { return o << (e ? e.message() : "success"); }

struct tempDirTest : ::testing::Test {
  std::filesystem::path dir;
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::temp_directory_path() /
          ("qv-db-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    // A directory left by a crashed run with the same process id would otherwise bring its files
    // into this test.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static std::string readBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

}  // namespace qv
