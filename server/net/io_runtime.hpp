#pragma once
// The network side's one io_context and the pool of threads that runs it.
// Network layer only.
#include "task/error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>
#include <vector>

namespace qv {

// How many CPUs this process may run on.
unsigned usableCPUs();

class netRuntime {
 public:
  // threads 0: max(2, the CPUs this process may run on).
  explicit netRuntime(unsigned threads = 0);
  ~netRuntime();
  netRuntime(const netRuntime&) = delete;
  netRuntime& operator=(const netRuntime&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  // Why a thread could not be started (the runtime then runs on those that
  // did, possibly none); empty when all started.
  const error& startError() const { return startError_; }
  // Stops the io_context and joins its threads; pending coroutines are dropped.
  void stop();

 private:
  void startThread();
  boost::asio::io_context ioc_;
  boost::asio::thread_pool* pool_ = nullptr;      // the blocking pool, owned by ioc_
  boost::asio::thread_pool* gamePool_ = nullptr;  // the game ports' pool, likewise
  error startError_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace qv
