/*
 * Checks the layout of a log line and where lines end up. logf and logLine reach standard error
 * and, while a log file is open, that file too; tracef reaches the file alone, and only with
 * tracing on. Both settings outlive a single call, so TearDown resets them, and stderrCapture
 * diverts standard error so that console output can be read back.
 */
#include "task/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string localStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // The trailing space brings the stamp to 20 characters (10 for the date, 8 for the time, 2
  // spaces), the length LineLayout cuts from the line.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

TEST(Log, LineLayout) {
  const std::regex layout(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([\s\S]*)\n)");
  struct testCase {
    std::string message, body;
  };
  for (const testCase& c : {testCase{"hello", "hello"}, testCase{"ends\n", "ends"}, testCase{"", ""},
                            testCase{"two\nlines", "two\nlines"}}) {
    // The second may change during the call, so the time is taken on both sides and either stamp
    // is accepted: 12:00:00 before and 12:00:01 after allow both.
    const std::time_t before = std::time(nullptr);
    const std::string line = formatLogLine(c.message);
    const std::time_t after = std::time(nullptr);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, layout)) << line;
    EXPECT_EQ(m[1].str(), c.body);
    // Local date and time of the moment the line was made.
    const std::string stamp = line.substr(0, 20);
    EXPECT_TRUE(stamp == localStamp(before) || stamp == localStamp(after)) << stamp;
  }
}

// Sends standard error to a file for the life of the object.
class stderrCapture {
 public:
  explicit stderrCapture(const fs::path& file) {
    // Flushing first sends buffered text to the old target, which the duplicate descriptor keeps
    // open for the destructor to restore.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~stderrCapture() {
    // Flushed before switching back, or buffered text would land on the restored standard error
    // instead of in the file.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A known mask keeps the expected 0755 and 0644 independent of the environment the tests run
    // in.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    closeLogFile();
    enableTrace(false);
    ::umask(oldMask_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  mode_t oldMask_ = 022;
};

TEST_F(LogFileTest, StandardLinesGoToBothTraceLinesToTheFileOnly) {
  const fs::path logs = dir_ / "logs", file = logs / "server.log", console = dir_ / "console";
  {
    // The inner scope ends the capture before the console file is read.
    stderrCapture capture(console);
    tracef("before the file {}", 0);  // nowhere to go yet
    ASSERT_FALSE(openLogFile(logs.string()));
    logf("first {}", 1);
    tracef("hidden {}", 2);
    enableTrace(true);
    EXPECT_TRUE(traceEnabled());
    tracef("traced {}", 3);
    closeLogFile();
    // Reopening appends.
    ASSERT_FALSE(openLogFile(logs.string()));
    logLine("second\n");
    closeLogFile();
    enableTrace(false);
    tracef("off again {}", 4);
  }
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // regex_match must cover the whole file, so this also proves that the "hidden" and "off again"
  // lines are absent and that the order is right.
  const std::regex fileLines(R"(\S+ \S+ first 1\n\S+ \S+ traced 3\n\S+ \S+ second\n)");
  EXPECT_TRUE(std::regex_match(slurp(file), fileLines)) << slurp(file);
  const std::regex consoleLines(R"(\S+ \S+ first 1\n\S+ \S+ second\n)");
  EXPECT_TRUE(std::regex_match(slurp(console), consoleLines)) << slurp(console);
}

TEST_F(LogFileTest, AnUnusableDirectoryIsAnError) {
  const fs::path blocker = dir_ / "blocker";
  std::ofstream(blocker) << "a file";
  const error e = openLogFile((blocker / "logs").string());
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("blocker/logs"), std::string::npos) << e.message();
  EXPECT_TRUE(openLogFile(blocker.string()));  // a file where the directory belongs
}

}  // namespace
}  // namespace qv
