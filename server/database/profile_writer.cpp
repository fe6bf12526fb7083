/*
 * Appends uploaded profile batches to one file per session, under a limit for each file and one
 * for the whole folder. send hands a batch to the task, whose function runs writeProfileBatch and
 * sets the batch's reply. That call checks the folder against a running tally, then opens the
 * file, checks its size and appends. The tally lives in the shared state and has no lock, because
 * only the task's function touches it.
 */
#include "database/profile_writer.hpp"

#include "task/serial_task.hpp"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// mkdir -p with mode 0755 for each directory it makes.
bool makeProfileDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // The search starts at 1 so that the slash of an absolute path yields no empty name. For
  // "logs/profiles" the loop makes "logs" and the call after it makes the last part.
  for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    const std::string parent = dir.substr(0, at);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  // EEXIST is also what a plain file of that name gives, so the kind is checked at the end.
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct profileFile {
  int fd = -1;
  ~profileFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Counts the regular files of `dir` and their bytes.
void countProfileFolder(const std::string& dir, profileFolderUsage& usage) {
  usage.bytes = 0;
  usage.files = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeError;
    if (!it->is_regular_file(sizeError)) continue;
    const std::uintmax_t size = it->file_size(sizeError);
    ++usage.files;
    if (!sizeError) usage.bytes += size;
  }
  usage.counted = true;
  usage.countedAt = std::chrono::steady_clock::now();
}

bool profileFolderFits(const profileFolderUsage& usage, const profileFolderLimits& limits, bool newFile,
                       std::uint64_t bytes) {
  // With 1000 files and a limit of 1000, an append to an existing file passes while a new one
  // gives 1001 and fails. Landing exactly on a limit fits.
  return usage.files + (newFile ? 1 : 0) <= limits.files && usage.bytes + bytes <= limits.bytes;
}

}  // namespace

profileResult writeProfileBatch(const profileBatch& batch, const std::string& dir, const profileFolderLimits& limits) {
  profileFolderUsage usage;
  return writeProfileBatch(batch, dir, limits, usage);
}

profileResult writeProfileBatch(const profileBatch& batch, const std::string& dir, const profileFolderLimits& limits,
                                profileFolderUsage& usage) {
  if (!makeProfileDirectory(dir)) return {500, "Cannot create profile directory"};
  const std::string path = dir + "/" + batch.session + ".ndjson";
  struct stat existing {};
  // Asked before the open below, since O_CREAT would make a new file look like an old one.
  const bool newFile = ::stat(path.c_str(), &existing) != 0;
  if (!usage.counted) countProfileFolder(dir, usage);
  if (!profileFolderFits(usage, limits, newFile, batch.data.size())) {
    // Files removed meanwhile make room once the folder is counted again.
    if (std::chrono::steady_clock::now() - usage.countedAt >= profileFolderRecount) countProfileFolder(dir, usage);
    if (!profileFolderFits(usage, limits, newFile, batch.data.size())) return {507, "Profile folder is full"};
  }
  profileFile file;
  file.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (file.fd < 0) return {500, "Cannot open profile"};
  // Counted as soon as it exists, since the file stays even when a later step fails.
  if (newFile) ++usage.files;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return {500, "Cannot inspect profile"};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size + batch.data.size() > maxProfileFileSize) return {413, "Profile session is full"};
  std::size_t written = 0;
  while (written < batch.data.size()) {
    // write may take only part of the data, so the loop goes on from what was written; a return of
    // 0 counts as failure and cannot spin.
    const ssize_t n = ::write(file.fd, batch.data.data() + written, batch.data.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Half a line would spoil every later line of the file for a reader.
      if (written > 0) (void)::ftruncate(file.fd, static_cast<off_t>(size));
      return {500, "Cannot save profile"};
    }
  }
  usage.bytes += written;
  return {204, ""};
}

struct profileWriter::state {
  state(std::string d, profileFolderLimits l) : dir(std::move(d)), limits(l) {}
  std::string dir;
  const profileFolderLimits limits;
  profileFolderUsage usage;  // the task's alone
  // Declared last and so destroyed first, while the fields its function reaches through this still
  // exist.
  serialTask<profileBatch> task{
      0, [this](profileBatch& batch) { batch.result.set(writeProfileBatch(batch, dir, limits, usage)); }};
};

profileWriter profileWriter::start(std::string dir, profileFolderLimits limits) {
  profileWriter w;
  w.s_ = std::make_shared<state>(std::move(dir), limits);
  return w;
}

error profileWriter::send(profileBatch batch) const {
  if (!s_) return closedConnection();
  return s_->task.send(std::move(batch));
}

// Copies share one state, so stopping one stops the task for all.
void profileWriter::stop() const {
  if (s_) s_->task.stop();
}

signal profileWriter::done() const { return s_ ? s_->task.done() : closedSignal(); }

}  // namespace qv
