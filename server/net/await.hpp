#pragma once
// How network coroutines wait on the task world without blocking a thread:
// a reply, a signal, or blocking work handed to a small pool of its own.
// Network layer only.
#include "net/conn.hpp"
#include "task/service_tasks.hpp"
#include "task/reply.hpp"
#include "task/signal.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace qv {

namespace detail {
// Suspends the coroutine until `arm` runs the resume operation it is given
// (from any thread); the coroutine resumes on its own executor.
template <typename Arm>
awaitable<void> suspendUntil(Arm arm) {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&arm](auto handler) {
        auto ex = boost::asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        arm([h, ex] { boost::asio::post(ex, [h] { std::move (*h)(); }); });
      },
      boost::asio::use_awaitable);
}
}  // namespace detail

// Awaits the answer in a reply slot.
template <typename T>
awaitable<T> asyncGet(reply<T> r) {
  if (!r.ready()) {
    const auto arm = [&r](std::function<void()> resume) { r.onReady(std::move(resume)); };
    co_await detail::suspendUntil(arm);
  }
  co_return std::move(*r.tryGet());
}

// Awaits the closing of a signal.
inline awaitable<void> asyncWait(signal s) {
  if (s.closed()) co_return;
  const auto arm = [&s](std::function<void()> resume) { s.onClose(std::move(resume)); };
  co_await detail::suspendUntil(arm);
}

// The pool on which blocking work runs (database reads of pages, file
// writes). Each io_context owns its own: the pool is drained and joined
// before that io_context goes, so no pool thread posts into a dead one.
boost::asio::thread_pool& blockingPool(const boost::asio::any_io_executor& ex);

// Where a stop runs the cancel operation of a registration made from `ex`:
// on the io_context behind it (never on a strand, which must not outlive its
// io_context inside the registry).
postFunc cancelPoster(const boost::asio::any_io_executor& ex);

// The blocking pool of the login port, apart from the one HTTP (and the
// world port) use, so that anonymous HTTP requests cannot delay a login.
boost::asio::thread_pool& gameBlockingPool(const boost::asio::any_io_executor& ex);

// Runs `fn` on `pool` and resumes with its result.
template <typename F>
auto offloadTo(boost::asio::thread_pool& pool, F fn) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    reply<bool> done;
    boost::asio::post(pool, [done, fn = std::move(fn)]() mutable {
      fn();
      done.set(true);
    });
    (void)co_await asyncGet(done);
  } else {
    reply<R> out;
    boost::asio::post(pool, [out, fn = std::move(fn)]() mutable { out.set(fn()); });
    co_return co_await asyncGet(out);
  }
}

// Runs `fn` on the blocking pool and resumes with its result.
template <typename F>
auto offload(F fn) -> awaitable<std::invoke_result_t<F>> {
  co_return co_await offloadTo(blockingPool(co_await boost::asio::this_coro::executor), std::move(fn));
}

// The same on the login port's pool.
template <typename F>
auto offloadGame(F fn) -> awaitable<std::invoke_result_t<F>> {
  co_return co_await offloadTo(gameBlockingPool(co_await boost::asio::this_coro::executor), std::move(fn));
}

// Drives a road taken in steps (the owner road: `next()` says work, wait or
// done) from a coroutine: its work, which may block briefly, on the blocking
// pool, its waits without holding a thread.
template <typename Road>
awaitable<void> travel(Road& road) {
  for (;;) {
    switch (road.next()) {
      case Road::step::work: {
        auto work = [&road] { road.work(); };
        co_await offload(std::move(work));
        break;
      }
      case Road::step::wait:
        co_await asyncWait(road.pending());
        break;
      case Road::step::done:
        co_return;
    }
  }
}

// `enter` of the registry for coroutines: the registration is handed over
// without blocking and the answer awaited; a stop runs the cancel operation
// on the network's own threads.
inline awaitable<serviceEntry> asyncEnter(const std::shared_ptr<serviceTasks>& tasks, cancelFunc cancel) {
  pendingEntry p = beginEntry(tasks, std::move(cancel), cancelPoster(co_await boost::asio::this_coro::executor));
  const bool accepted = co_await asyncGet(p.task->accepted);
  co_return finishEntry(std::move(p), accepted);
}

}  // namespace qv
