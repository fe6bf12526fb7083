#include "database/profile_writer.hpp"

#include <mutex>
#include <thread>

namespace qv {

struct profileWriter::state {
  state() : requests(0) {}
  ~state() { stopTask(); }

  void run() {
    // Batches are taken and, until the gateway's writer exists, dropped.
    while (requests.receive()) {
    }
    finished.close();
  }

  void stopTask() {
    std::call_once(stopOnce, [&] {
      requests.close();
      if (task.joinable()) task.join();
    });
  }

  mailbox<profileBatch> requests;
  signal finished;
  std::once_flag stopOnce;
  std::jthread task;
};

profileWriter profileWriter::start() {
  profileWriter w;
  w.s_ = std::make_shared<state>();
  state* s = w.s_.get();
  s->task = std::jthread([s] { s->run(); });
  return w;
}

error profileWriter::send(profileBatch batch) const {
  if (!s_) return closedConnection();
  return s_->requests.send(std::move(batch));
}

void profileWriter::stop() const {
  if (s_) s_->stopTask();
}

signal profileWriter::done() const {
  if (!s_) {
    signal s;
    s.close();
    return s;
  }
  return s_->finished;
}

}  // namespace qv
