#pragma once
// Ending a task's thread from the destructor of its handle.
#include <thread>

namespace qv {

// Joins `t`; when the task itself drops the last handle (the destructor runs
// on that very thread), joining would wait on itself, so it is detached.
inline void joinUnlessSelf(std::jthread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace qv
