#pragma once
// Ending a task's thread from the destructor of its handle, and naming it.
#include <pthread.h>

#include <string>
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

// Names the calling thread for tools that list a process's threads (top,
// /proc/PID/task/TID/comm); the kernel keeps 15 bytes. Threads it starts
// inherit the name until they set their own.
inline void nameThisThread(std::string name) {
  if (name.size() > 15) name.resize(15);
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace qv
