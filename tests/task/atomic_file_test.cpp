/*
 * Checks that writeFileAtomic either replaces the whole target or leaves the directory as it was.
 * The fixture gives each test a fresh directory, so entries() can expose a leftover temporary file
 * by count alone. Results are read back from disk, and the returned error is true on failure.
 */
#include "task/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

struct AtomicFile : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / fs::path("qv-atomic-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t entries() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

TEST_F(AtomicFile, ReplacesTheTargetWholeWithTheRequestedMode) {
  const std::string target = (dir / "key.pem").string();
  { std::ofstream(target) << "old content that is longer than the new"; }
  ASSERT_FALSE(writeFileAtomic(target, "new", 0640));
  EXPECT_EQ(read(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left
}

TEST_F(AtomicFile, AFailedWriteLeavesTheOldTargetAndNoTemporaryFile) {
  const std::string target = (dir / "cert.pem").string();
  { std::ofstream(target) << "old"; }
  // A file size limit makes the data write fail, as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit drops, so the old one can be put back. The 4096 bytes exceed 16, and with
  // SIGXFSZ ignored the write reports an error instead of the signal ending the process.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit covers the whole process, so it is lifted again before the checks, which may print.
  const error e = writeFileAtomic(target, std::string(4096, 'x'), 0644);
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_TRUE(e);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, AMissingDirectoryFailsWithoutCreatingAnything) {
  const error e = writeFileAtomic((dir / "missing" / "key.pem").string(), "x", 0600);
  EXPECT_TRUE(e);
  EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace qv
