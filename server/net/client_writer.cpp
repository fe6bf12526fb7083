#include "net/client_writer.hpp"

#include "net/await.hpp"
#include "task/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace qv {

namespace asio = boost::asio;

awaitable<error> writeWithDeadline(netConn& conn, std::span<const std::uint8_t> bytes, nanoseconds deadline) {
  // Whichever of the write and the timer finishes first decides; the lock
  // keeps the timer from closing a connection whose write already returned.
  struct race {
    std::mutex mu;
    enum { running, expired, done } phase = running;
  };
  auto r = std::make_shared<race>();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([r, &conn](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(r->mu);
    if (r->phase != race::running) return;
    r->phase = race::expired;
    conn.close();
  });
  error err = co_await conn.write(bytes);
  bool expired = false;
  {
    std::lock_guard lock(r->mu);
    expired = r->phase == race::expired;
    r->phase = race::done;
  }
  timer.cancel();
  if (expired) co_return errorf("write {}: i/o timeout", conn.remoteAddress().string());
  co_return err;
}

namespace {

awaitable<void> nextWake(clientOutput& out) {
  // A wake that comes on a network thread (a crowd's wakes run there in bulk)
  // runs the writer right there when its strand is free, instead of queueing
  // it behind every other connection's work. A wake given while the writer is
  // still arming is posted: the coroutine must not resume inside its own suspend.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&out](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto arming = std::make_shared<std::atomic<bool>>(true);
        out.onWake([h, ex, arming] {
          if (arming->load()) {
            asio::post(ex, [h] { std::move (*h)(); });
          } else {
            asio::dispatch(ex, [h] { std::move (*h)(); });
          }
        });
        arming->store(false);
      },
      asio::use_awaitable);
}

void endWriter(clientOutput& out, netConn& conn) {
  out.writerEnded();
  conn.close();
  out.writeDone().close();
}

// The deadline of the writer's write calls. Arming a timer for every chunk
// would cost more than the write itself, so one timer stays armed while
// writes go on and, when it fires, either closes the connection (the current
// write started `deadline` ago) or re-arms for the current write's deadline.
class writeWatchdog : public std::enable_shared_from_this<writeWatchdog> {
 public:
  writeWatchdog(const asio::any_io_executor& ex, std::shared_ptr<netConn> conn, nanoseconds deadline)
      : timer_(ex), conn_(std::move(conn)), deadline_(deadline) {}

  void begin() {
    std::lock_guard lock(mu_);
    writing_ = true;
    startedAt_ = std::chrono::steady_clock::now();
    if (!armed_) armLocked();
  }
  // Ends a write; true when its deadline had passed.
  bool end() {
    std::lock_guard lock(mu_);
    writing_ = false;
    return std::exchange(expired_, false);
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void armLocked() {
    armed_ = true;
    timer_.expires_at(startedAt_ + deadline_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->fired(ec); });
  }
  void fired(const boost::system::error_code& ec) {
    std::lock_guard lock(mu_);
    armed_ = false;
    if (ec || stopped_ || !writing_) return;  // idle: the next write arms again
    if (std::chrono::steady_clock::now() < startedAt_ + deadline_) {
      armLocked();
      return;
    }
    expired_ = true;
    conn_->close();
  }

  std::mutex mu_;
  asio::steady_timer timer_;
  std::shared_ptr<netConn> conn_;
  nanoseconds deadline_;
  std::chrono::steady_clock::time_point startedAt_;
  bool writing_ = false;
  bool armed_ = false;
  bool expired_ = false;
  bool stopped_ = false;
};

// Sends one batch in chunks; false when the writer is to end.
awaitable<bool> writeBatch(clientOutput& out, netConn& conn, writeWatchdog& watchdog,
                           std::span<const std::uint8_t> batch) {
  while (!batch.empty()) {
    if (out.discarded()) co_return false;
    const auto chunk = batch.first(std::min(batch.size(), clientWriteChunk));
    watchdog.begin();
    error err = co_await conn.write(chunk);
    if (watchdog.end()) err = errorf("write {}: i/o timeout", conn.remoteAddress().string());
    if (err) {
      logf("Client output: {}", err);
      co_return false;
    }
    out.wrote(chunk.size());
    batch = batch.subspan(chunk.size());
  }
  co_return true;
}

awaitable<void> writePackets(std::shared_ptr<clientOutput> out, std::shared_ptr<netConn> conn, nanoseconds deadline) {
  auto watchdog = std::make_shared<writeWatchdog>(co_await asio::this_coro::executor, conn, deadline);
  // The taken batch; while small its storage goes back as the next queue.
  std::vector<std::uint8_t> spare;
  for (;;) {
    co_await nextWake(*out);
    for (;;) {
      const clientOutput::next step = out->takeBatch(spare);
      if (step == clientOutput::next::idle) break;
      if (step == clientOutput::next::end) {
        watchdog->stop();
        endWriter(*out, *conn);
        co_return;
      }
      const std::span<const std::uint8_t> batch(spare);
      if (!co_await writeBatch(*out, *conn, *watchdog, batch)) {
        watchdog->stop();
        endWriter(*out, *conn);
        co_return;
      }
      if (spare.capacity() > clientSpareCapacity) std::vector<std::uint8_t>().swap(spare);
    }
  }
}

}  // namespace

namespace {

// Bulk wakes go to the io_context behind the connection's strand; without
// one (another kind of executor) each writer is woken on its own.
std::shared_ptr<const wakePoster> contextPoster(const asio::any_io_executor& ex) {
  using contextExecutor = asio::io_context::executor_type;
  std::optional<contextExecutor> inner;
  if (const auto* plain = ex.target<contextExecutor>()) inner = *plain;
  if (const auto* strand = ex.target<asio::strand<contextExecutor>>()) inner = strand->get_inner_executor();
  if (!inner) return nullptr;
  auto poster = std::make_shared<wakePoster>();
  poster->context = &inner->context();
  poster->post = [work = *inner](std::function<void()> fn) { asio::post(work, std::move(fn)); };
  return poster;
}

}  // namespace

void startWriter(const std::shared_ptr<clientOutput>& output, std::shared_ptr<netConn> conn,
                 const asio::any_io_executor& ex, nanoseconds deadline) {
  if (output->writerStarted()) return;
  if (!output->attachWriter(contextPoster(ex))) return;
  auto writer = writePackets(output, conn, deadline);
  asio::co_spawn(ex, std::move(writer), [output, conn](std::exception_ptr e) {
    if (!e) return;
    // Only an allocation can throw here; the writer must still end cleanly.
    logf("Client output: writer failed");
    endWriter(*output, *conn);
  });
}

awaitable<void> finishWriter(std::shared_ptr<clientOutput> output) {
  output->closeWriter();
  if (!output->writerStarted()) co_return;
  co_await asyncWait(output->writeDone());
}

}  // namespace qv
