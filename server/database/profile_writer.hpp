#pragma once
// The writer of uploaded browser-client performance profiles. Started with the
// database and stopped before the password hasher; its work (appending
// batches to a session's profile file) belongs to the browser gateway, which
// fills in profileBatch and the task's handling of it.
#include "task/error.hpp"
#include "task/mailbox.hpp"
#include "task/signal.hpp"

#include <memory>

namespace qv {

// One uploaded profile batch (filled in by the browser gateway).
struct profileBatch {};

class profileWriter {
 public:
  profileWriter() = default;
  // Starts the task (newProfileWriter); never fails.
  static profileWriter start();

  explicit operator bool() const { return s_ != nullptr; }

  // Hands a batch to the task (an unbuffered queue); the closed-connection
  // error once stopped.
  error send(profileBatch batch) const;
  // Closes the request queue and waits until the task has finished. Idempotent.
  void stop() const;
  signal done() const;

 private:
  struct state;
  std::shared_ptr<state> s_;
};

}  // namespace qv
