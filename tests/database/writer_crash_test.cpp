// Durability of grouped writes: a process killed with SIGKILL during a storm
// of concurrent writes has stored every write whose reply it had answered.
// The storm runs in a child process (this test program, started again with
// only the child test selected); it reports each answered write down a pipe.
#include "database/database_writer.hpp"

#include "test_child.hpp"
#include "world_fixture.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

namespace qv {
namespace {

constexpr int senders = 64;
constexpr const char* dirVariable = "QV_WRITER_CRASH_DIR";
constexpr const char* fdVariable = "QV_WRITER_CRASH_FD";

// The child: 64 senders commit one-row writes as fast as the writer answers,
// until the parent kills the process.
TEST(WriterStormChild, Run) {
  const char* dir = std::getenv(dirVariable);
  const char* fd = std::getenv(fdVariable);
  if (!dir || !fd) GTEST_SKIP() << "run by KillDuringAStormLosesNoAnsweredWrite";
  const int out = std::atoi(fd);
  worldDatabase world;
  openDatabaseOptions o;
  o.migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR).value();
  o.dataDir = std::string(dir) + "/data";
  ASSERT_TRUE(openDatabase(world, o));
  std::vector<std::jthread> storm;
  for (int t = 0; t < senders; ++t)
    storm.emplace_back([&world, out, t] {
      for (std::uint32_t k = 0;; ++k) {
        const std::uint32_t id = 1 + static_cast<std::uint32_t>(t) * 1'000'000u + k;
        databaseWriteFn write([id](transaction& tx) {
          const std::vector<sqlValue> v{"storm " + std::to_string(id), 7};
          return insertRecord(tx, "characters", id, "name, level", v);
        });
        if (world.writer.commit(write)) std::_Exit(3);
        // Four bytes: one atomic pipe write, reported only after the reply.
        if (::write(out, &id, sizeof id) != sizeof id) std::_Exit(4);
      }
    });
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

struct WriterCrash : tempDirTest {};

TEST_F(WriterCrash, KillDuringAStormLosesNoAnsweredWrite) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = spawnTestChild("WriterStormChild.Run", {std::string(dirVariable) + "=" + dir.string(),
                                                              std::string(fdVariable) + "=" + std::to_string(fds[1])});
  ASSERT_GT(child, 0);
  ::close(fds[1]);

  // Collect answered ids until enough have come (bounded in time), then kill.
  std::set<std::uint32_t> answered;
  std::vector<std::uint8_t> pending;
  const auto drain = [&](int timeoutMS) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeoutMS) <= 0) return false;
    std::uint8_t buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) return false;
    pending.insert(pending.end(), buf, buf + n);
    std::size_t at = 0;
    for (; at + 4 <= pending.size(); at += 4) {
      std::uint32_t id;
      std::memcpy(&id, pending.data() + at, 4);
      answered.insert(id);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered.size() < 3000 && std::chrono::steady_clock::now() < deadline)
    if (!drain(1000) && ::waitpid(child, nullptr, WNOHANG) == child) break;
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself: " << status;
  while (drain(0)) {
  }
  ::close(fds[0]);
  ASSERT_GT(answered.size(), 100u) << "the storm never got going";

  auto opened = database::open({.path = (dir / "data" / "world.sqlite").string()});
  ASSERT_TRUE(opened) << opened.error();
  std::set<std::uint32_t> stored;
  ASSERT_FALSE((*opened)->forEach("SELECT id FROM characters WHERE level = 7", [&](const statement& row) {
    stored.insert(static_cast<std::uint32_t>(row.int64(0)));
    return error();
  }));
  std::size_t lost = 0;
  for (std::uint32_t id : answered) lost += !stored.contains(id);
  EXPECT_EQ(lost, 0u) << "of " << answered.size() << " answered writes; " << stored.size() << " stored";
  EXPECT_FALSE((*opened)->close());
}

}  // namespace
}  // namespace qv
