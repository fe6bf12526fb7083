#include "net/io_runtime.hpp"

#include "net/await.hpp"
#include "task/log.hpp"

#include <sched.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <system_error>

namespace qv {

namespace asio = boost::asio;

namespace {

// The blocking pool as a service of its io_context: the io_context shuts its
// services down before its own queue, so the pool finishes its work (which
// may still post into the io_context) and joins while the io_context is whole.
class blockingPoolService final : public asio::execution_context::service {
 public:
  using key_type = blockingPoolService;
  static inline asio::execution_context::id id;
  explicit blockingPoolService(asio::execution_context& ctx) : service(ctx), pool_(4) {}
  asio::thread_pool& pool() { return pool_; }

 private:
  void shutdown() override { pool_.join(); }
  asio::thread_pool pool_;
};

// The login port's pool, the same way.
class gamePoolService final : public asio::execution_context::service {
 public:
  using key_type = gamePoolService;
  static inline asio::execution_context::id id;
  explicit gamePoolService(asio::execution_context& ctx) : service(ctx), pool_(4) {}
  asio::thread_pool& pool() { return pool_; }

 private:
  void shutdown() override { pool_.join(); }
  asio::thread_pool pool_;
};

}  // namespace

unsigned usableCPUs() {
  // The CPUs this process may run on (taskset, a container's cpuset), not all
  // of the machine's: more network threads than that only take turns.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

netRuntime::netRuntime(unsigned threads) : work_(asio::make_work_guard(ioc_)) {
  if (threads == 0) threads = std::max(2u, usableCPUs());
  threads_.reserve(threads);
  try {
    pool_ = &blockingPool(ioc_.get_executor());
    gamePool_ = &gameBlockingPool(ioc_.get_executor());
  } catch (const std::system_error& e) {
    startError_ = errorf("network: cannot start the blocking pool: {}", e.what());
    return;
  }
  for (unsigned i = 0; i < threads; ++i) {
    try {
      startThread();
    } catch (const std::system_error& e) {
      startError_ = errorf("network: cannot start thread {} of {}: {}", i + 1, threads, e.what());
      return;
    }
  }
}

void netRuntime::startThread() {
  threads_.emplace_back([this] {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        // A handler that throws must not take the whole network side down.
        logf("network task failed: {}", e.what());
      }
    }
  });
}

netRuntime::~netRuntime() { stop(); }

void netRuntime::stop() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // The blocking pool's last jobs may still post into the io_context (which
  // only queues them now); it is joined here, while every service of the
  // io_context, its strands' included, is whole.
  if (pool_ != nullptr) pool_->join();
  if (gamePool_ != nullptr) gamePool_->join();
}

asio::thread_pool& blockingPool(const asio::any_io_executor& ex) {
  return asio::use_service<blockingPoolService>(asio::query(ex, asio::execution::context)).pool();
}

asio::thread_pool& gameBlockingPool(const asio::any_io_executor& ex) {
  return asio::use_service<gamePoolService>(asio::query(ex, asio::execution::context)).pool();
}

postFunc cancelPoster(const asio::any_io_executor& ex) {
  // Every executor of the network layer is an io_context's or a strand of one.
  auto& ioc = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  return [where = ioc.get_executor()](std::function<void()> job) { asio::post(where, std::move(job)); };
}

}  // namespace qv
