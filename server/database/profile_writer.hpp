#pragma once
// The writer of uploaded browser-client performance profiles: one task does
// all the file writing, so batches of one session never interleave and the
// size check and the append of a batch are never split by another batch.
// Started with the database and stopped before the password hasher.
#include "task/error.hpp"
#include "task/mailbox.hpp"
#include "task/reply.hpp"
#include "task/signal.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qv {

// The most one profile file may hold.
inline constexpr std::uint64_t maxProfileFileSize = 128 << 20;
// The most the profile folder may hold: its files' bytes and their number.
struct profileFolderLimits {
  std::uint64_t bytes = std::uint64_t{1} << 30;
  std::size_t files = 1000;
};
// How often a full folder is counted again, so that files an operator
// removed make room without a restart.
inline constexpr std::chrono::seconds profileFolderRecount{10};

// What the folder holds, as the writer last counted it and added since.
struct profileFolderUsage {
  bool counted = false;
  std::uint64_t bytes = 0;
  std::size_t files = 0;
  std::chrono::steady_clock::time_point countedAt{};
};

// How a batch fared: an HTTP status and, unless it succeeded, a short text.
struct profileResult {
  int status = 204;
  std::string message;
};

// One uploaded batch: the session id (checked by the upload route: a
// lower-case UUID, safe as a file name), the compacted JSON with its final
// newline, and where the result goes.
struct profileBatch {
  std::string session;
  std::string data;
  reply<profileResult> result;
};

// Appends a batch to <dir>/<session>.ndjson (the directory made with its
// parents, mode 0755; the file created with mode 0644). A file that would
// pass maxProfileFileSize is left as it is (413 "Profile session is full"); a
// batch that would take the folder (its regular files, counted at the first
// batch and again at most every profileFolderRecount while full) past its
// limits writes nothing (507 "Profile folder is full"); a write that fails
// part-way is cut back, so a file holds whole lines only.
profileResult writeProfileBatch(const profileBatch& batch, const std::string& dir, const profileFolderLimits& limits,
                                profileFolderUsage& usage);
// The same with the folder counted afresh.
profileResult writeProfileBatch(const profileBatch& batch, const std::string& dir,
                                const profileFolderLimits& limits = {});

class profileWriter {
 public:
  profileWriter() = default;
  // Starts the task (newProfileWriter), writing below `dir`; never fails.
  static profileWriter start(std::string dir = "logs/profiles", profileFolderLimits limits = {});

  explicit operator bool() const { return s_ != nullptr; }

  // Hands a batch to the task (an unbuffered queue; blocks until the task
  // takes it); the closed-connection error once stopped. The result comes
  // on the batch's reply.
  error send(profileBatch batch) const;
  // Closes the request queue and waits until the task has finished. Idempotent.
  void stop() const;
  signal done() const;

 private:
  struct state;
  std::shared_ptr<state> s_;
};

}  // namespace qv
