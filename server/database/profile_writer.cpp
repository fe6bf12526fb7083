#include "database/profile_writer.hpp"

#include "task/serial_task.hpp"

namespace qv {

struct profileWriter::state {
  // Batches are taken and, until the gateway's writer exists, dropped.
  serialTask<profileBatch> task{0, [](profileBatch&) {}};
};

profileWriter profileWriter::start() {
  profileWriter w;
  w.s_ = std::make_shared<state>();
  return w;
}

error profileWriter::send(profileBatch batch) const {
  if (!s_) return closedConnection();
  return s_->task.send(std::move(batch));
}

void profileWriter::stop() const {
  if (s_) s_->task.stop();
}

signal profileWriter::done() const { return s_ ? s_->task.done() : closedSignal(); }

}  // namespace qv
