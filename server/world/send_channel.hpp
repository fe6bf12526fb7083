#pragma once
// The sending end of a task's inbox. A task that waits on one inbox for many
// kinds of request (the world directory) hands out one such end per kind, so
// each sender sees a channel of its own record while the task keeps a single
// wait. A send fails with the closed-connection error once the task is done.
#include "task/error.hpp"
#include "task/mailbox.hpp"

#include <cstddef>

namespace qv {

template <typename T>
class sendChannel {
 public:
  virtual ~sendChannel() = default;
  virtual error send(T value) = 0;
};

// A channel that is a mailbox of its own (a task with one kind of request,
// and tests standing in for the directory).
template <typename T>
class mailboxChannel final : public sendChannel<T> {
 public:
  explicit mailboxChannel(std::size_t capacity = 0) : box(capacity) {}
  error send(T value) override { return box.send(std::move(value)); }
  mailbox<T> box;
};

}  // namespace qv
