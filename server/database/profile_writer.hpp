#pragma once
// The writer of uploaded browser-client performance profiles: one task does
// all the file writing, so batches of one session never interleave and the
// size check and the append of a batch are never split by another batch.
// Started with the database and stopped before the password hasher.
#include "task/error.hpp"
#include "task/mailbox.hpp"
#include "task/reply.hpp"
#include "task/signal.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qv {

// The most one profile file may hold.
inline constexpr std::uint64_t maxProfileFileSize = 128 << 20;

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
// pass maxProfileFileSize is left as it is (413 "Profile session is full");
// a write that fails part-way is cut back, so a file holds whole lines only.
profileResult writeProfileBatch(const profileBatch& batch, const std::string& dir);

class profileWriter {
 public:
  profileWriter() = default;
  // Starts the task (newProfileWriter), writing below `dir`; never fails.
  static profileWriter start(std::string dir = "logs/profiles");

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
