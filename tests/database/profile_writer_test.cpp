// The profile writer's appends: the directory and file it makes and their
// modes, whole lines only, the size cap that leaves a full file alone, the
// folder's bound, and batches of several senders that never mix.
#include "database/profile_writer.hpp"

#include "database_fixture.hpp"

#include <sys/stat.h>

#include <thread>
#include <vector>

namespace qv {
namespace {

// Runs profile batches against a temporary folder and compares the answered status with what is on
// disk. Most tests call writeProfileBatch directly, which answers at once; the last one drives a
// started writer from several threads, where the answer comes back through the batch's reply. The
// fixture only builds paths, so logs/profiles does not exist until an append makes it. Statuses
// tell the outcomes apart: 204 written, 413 session full, 507 folder full, 500 a file system
// failure.
struct ProfileWriter : tempDirTest {
  std::string profiles() const { return (dir / "logs" / "profiles").string(); }
  std::string file(const std::string& session) const { return profiles() + "/" + session + ".ndjson"; }
};

const std::string profileSessionA = "0123abcd-0000-4000-8000-00000000000a";
const std::string profileSessionB = "0123abcd-0000-4000-8000-00000000000b";

// Masks off the file type bits so that only permissions are compared. If stat fails, the zeroed
// struct makes this return 0 after the failure is recorded.
unsigned profileModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(ProfileWriter, AppendsLinesToAFileMadeWithItsDirectories) {
  // With a usual umask of 022, a directory asked for as 0777 would also come out as 0755 and hide
  // the difference. The umask belongs to the whole process, so it is put back right after the
  // write.
  const mode_t old = ::umask(0);
  const profileResult first = writeProfileBatch({profileSessionA, "{\"a\":1}\n", {}}, profiles());
  ::umask(old);
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.message, "");
  EXPECT_EQ(writeProfileBatch({profileSessionA, "[2]\n", {}}, profiles()).status, 204);
  EXPECT_EQ(readBytes(file(profileSessionA)), "{\"a\":1}\n[2]\n");
  EXPECT_EQ(profileModeOf(profiles()), 0755u);
  EXPECT_EQ(profileModeOf((dir / "logs").string()), 0755u);
  EXPECT_EQ(profileModeOf(file(profileSessionA)), 0644u);
}

TEST_F(ProfileWriter, AFullSessionTakesNothingMoreButRoomLeftStillFits) {
  // truncate needs an existing file, so a small append makes it first.
  ASSERT_EQ(writeProfileBatch({profileSessionA, "x\n", {}}, profiles()).status, 204);
  // Grow the file to two bytes under the cap without writing them.
  ASSERT_EQ(::truncate(file(profileSessionA).c_str(), static_cast<off_t>(maxProfileFileSize - 2)), 0);
  // Four bytes on top of the cap minus two would end two over it, so the batch is refused whole
  // and the size stays as it was.
  const profileResult full = writeProfileBatch({profileSessionA, "abc\n", {}}, profiles());
  EXPECT_EQ(full.status, 413);
  EXPECT_EQ(full.message, "Profile session is full");
  EXPECT_EQ(std::filesystem::file_size(file(profileSessionA)), maxProfileFileSize - 2);
  // Two bytes land exactly on the cap, which still counts as fitting.
  EXPECT_EQ(writeProfileBatch({profileSessionA, "1\n", {}}, profiles()).status, 204);
  EXPECT_EQ(std::filesystem::file_size(file(profileSessionA)), maxProfileFileSize);
}

TEST_F(ProfileWriter, AFullFolderTakesNothingMoreUntilFilesAreRemoved) {
  const profileFolderLimits limits{100, 2};
  const std::string sessionC = "0123abcd-0000-4000-8000-00000000000c";
  // Gives n bytes including the newline; n must be at least 1, since n - 1 would wrap around at 0.
  const auto line = [](std::size_t n) { return std::string(n - 1, 'x') + "\n"; };
  // Carried from call to call as the running total, so a refused batch must leave it unchanged:
  // after 40 + 40, the refused 30 may not count, or the next 20 would not fit.
  profileFolderUsage usage;
  struct step {
    const std::string* session;
    std::size_t bytes;
    int status;
  };
  const step steps[] = {
      {&profileSessionA, 40, 204}, {&profileSessionB, 40, 204}, {&profileSessionA, 30, 507},  // 110 bytes in all
      {&profileSessionA, 20, 204},                                                            // exactly the limit
      {&sessionC, 1, 507},  // a third file, and a byte too many
      {&profileSessionB, 1, 507},
  };
  for (const step& st : steps) {
    const profileResult r = writeProfileBatch({*st.session, line(st.bytes), {}}, profiles(), limits, usage);
    EXPECT_EQ(r.status, st.status) << *st.session << " " << st.bytes;
    if (st.status == 507) {
      EXPECT_EQ(r.message, "Profile folder is full");
    }
  }
  EXPECT_EQ(std::filesystem::file_size(file(profileSessionA)), 60u);
  EXPECT_EQ(std::filesystem::file_size(file(profileSessionB)), 40u);
  // The refusal has to come before the file is made, or an empty third file would stay behind.
  EXPECT_FALSE(std::filesystem::exists(file(sessionC)));
  EXPECT_EQ(usage.bytes, 100u);
  EXPECT_EQ(usage.files, 2u);
  // Once an operator removed a file, the folder counted again has room; a
  // writer that starts finds what is already there.
  std::filesystem::remove(file(profileSessionB));
  // This overload gets no usage from the caller. A's 60 bytes plus these 40 make exactly 100 in
  // two files.
  EXPECT_EQ(writeProfileBatch({sessionC, line(40), {}}, profiles(), limits).status, 204);
  EXPECT_EQ(writeProfileBatch({profileSessionB, line(1), {}}, profiles(), limits).status, 507);
  const profileWriter writer = profileWriter::start(profiles(), limits);
  profileBatch batch{profileSessionA, line(1), {}};
  // The reply is copied out first because the batch is moved away by send.
  const reply<profileResult> result = batch.result;
  ASSERT_FALSE(writer.send(std::move(batch)));
  EXPECT_EQ(result.get().status, 507);
  writer.stop();
}

TEST_F(ProfileWriter, FailuresAnswerTheirText) {
  // The directory's place is taken by a file.
  std::ofstream(dir / "logs") << "x";
  const profileResult noDir = writeProfileBatch({profileSessionA, "1\n", {}}, profiles());
  EXPECT_EQ(noDir.status, 500);
  EXPECT_EQ(noDir.message, "Cannot create profile directory");
  // The file's place is taken by a directory.
  const std::string other = (dir / "other").string();
  // The folder itself exists here, so the write gets past making directories and fails only at
  // opening the file.
  std::filesystem::create_directories(other + "/" + profileSessionB + ".ndjson");
  const profileResult noFile = writeProfileBatch({profileSessionB, "1\n", {}}, other);
  EXPECT_EQ(noFile.status, 500);
  EXPECT_EQ(noFile.message, "Cannot open profile");
}

TEST_F(ProfileWriter, TheTaskWritesEveryBatchWholeAndAnswersEach) {
  const profileWriter writer = profileWriter::start(profiles());
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      // Two threads share each session: letters a and c go to A, b and d to B.
      const std::string& session = t % 2 == 0 ? profileSessionA : profileSessionB;
      for (int i = 0; i < 50; ++i) {
        profileBatch batch{session, "[" + std::string(1000, static_cast<char>('a' + t)) + "]\n", {}};
        const reply<profileResult> result = batch.result;
        ASSERT_FALSE(writer.send(std::move(batch)));
        // Waiting for each answer keeps at most one batch per thread under way, so batches compete
        // between threads only.
        EXPECT_EQ(result.get().status, 204);
      }
    });
  }
  for (auto& s : senders) s.join();
  writer.stop();
  EXPECT_TRUE(writer.done().closed());
  // send converts to true when it refuses a batch. Had this one been written, its short line would
  // fail the size check below.
  EXPECT_TRUE(writer.send({profileSessionA, "x\n", {}}));
  for (const auto& session : {profileSessionA, profileSessionB}) {
    std::istringstream lines(readBytes(file(session)));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      ++count;
      ASSERT_EQ(line.size(), 1002u);
      // Index 0 is the bracket, 1 to 1000 the sender's letter, so the first other character must
      // be the closing bracket at 1001. A second sender's letter would show up earlier.
      EXPECT_EQ(line.find_first_not_of(line[1], 1), 1001u);
    }
    // Two threads times 50 batches for each session.
    EXPECT_EQ(count, 100);
  }
}

}  // namespace
}  // namespace qv
