#include "net/io_runtime.hpp"

#include "net/await.hpp"
#include "task/log.hpp"

#include <algorithm>
#include <exception>

namespace qv {

netRuntime::netRuntime(unsigned threads) : work_(boost::asio::make_work_guard(ioc_)) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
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
}

netRuntime::~netRuntime() { stop(); }

void netRuntime::stop() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

boost::asio::thread_pool& blockingPool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace qv
