#include "net/memory_pipe.hpp"

#include "net/await.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

namespace qv {

namespace {

// One direction of the pipe: a writer's bytes waiting for the reader. The
// writer's buffer stays valid while it waits, so nothing is copied twice.
// A reader that waits leaves its buffer, and a writer that finds it fills it
// straight away: the bytes are then taken, and the writer need not wait for
// the reader to run.
struct pipeLane {
  const std::uint8_t* data = nullptr;
  std::size_t left = 0;
  std::span<std::uint8_t> readerBuffer;  // a waiting reader's, else empty
  std::size_t handed = 0;                // bytes put there for that reader
  std::function<void()> wakeReader;
  std::function<void()> wakeWriter;
};

struct pipeShared {
  std::mutex mu;
  pipeLane lanes[2];  // lane i carries what end i writes
  bool closed[2] = {false, false};

  bool ended() const { return closed[0] || closed[1]; }
  // Under the lock: the wake-ups only post the waiters' resumptions.
  void wakeAll() {
    for (auto& lane : lanes) {
      if (auto w = std::exchange(lane.wakeReader, nullptr)) w();
      if (auto w = std::exchange(lane.wakeWriter, nullptr)) w();
    }
  }
};

class pipeEnd final : public netConn {
 public:
  pipeEnd(std::shared_ptr<pipeShared> s, int side, netAddress remote)
      : s_(std::move(s)), side_(side), remote_(std::move(remote)) {}
  ~pipeEnd() override { close(); }

  awaitable<result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    pipeLane& lane = s_->lanes[1 - side_];
    for (;;) {
      {
        // The wake-ups post the waiter's resumption, so they may run under the lock.
        std::lock_guard g(s_->mu);
        lane.readerBuffer = {};
        // Handed bytes were taken already: they come before any close.
        if (const std::size_t n = std::exchange(lane.handed, 0); n > 0) co_return n;
        if (s_->closed[side_]) co_return fail(closedConnection());
        if (lane.left > 0) {
          const std::size_t n = std::min(lane.left, buffer.size());
          std::memcpy(buffer.data(), lane.data, n);
          lane.data += n;
          lane.left -= n;
          if (lane.left == 0) {
            if (auto w = std::exchange(lane.wakeWriter, nullptr)) w();
          }
          co_return n;
        }
        if (s_->ended()) co_return fail(endOfStream());
      }
      const auto arm = [this, &lane, buffer](std::function<void()> resume) {
        std::unique_lock g(s_->mu);
        if (lane.left > 0 || s_->ended()) {
          g.unlock();
          resume();
          return;
        }
        lane.readerBuffer = buffer;
        lane.wakeReader = std::move(resume);
      };
      co_await detail::suspendUntil(arm);
    }
  }

  awaitable<error> write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return error{};
    pipeLane& lane = s_->lanes[side_];
    {
      std::lock_guard g(s_->mu);
      if (s_->ended()) co_return closedConnection();
      if (!lane.readerBuffer.empty() && lane.wakeReader) {
        const std::size_t n = std::min(data.size(), lane.readerBuffer.size());
        std::memcpy(lane.readerBuffer.data(), data.data(), n);
        lane.handed = n;
        lane.readerBuffer = {};
        data = data.subspan(n);
        if (auto w = std::exchange(lane.wakeReader, nullptr)) w();
        if (data.empty()) co_return error{};
      }
      lane.data = data.data();
      lane.left = data.size();
      if (auto w = std::exchange(lane.wakeReader, nullptr)) w();
    }
    const auto arm = [this, &lane](std::function<void()> resume) {
      std::unique_lock g(s_->mu);
      if (lane.left == 0 || s_->ended()) {
        g.unlock();
        resume();
        return;
      }
      lane.wakeWriter = std::move(resume);
    };
    co_await detail::suspendUntil(arm);
    std::lock_guard g(s_->mu);
    if (lane.left > 0) {
      // The pipe ended with part of the bytes untaken.
      lane.data = nullptr;
      lane.left = 0;
      co_return closedConnection();
    }
    co_return error{};
  }

  void close() override {
    std::lock_guard g(s_->mu);
    if (s_->closed[side_]) return;
    s_->closed[side_] = true;
    s_->wakeAll();
  }

  netAddress remoteAddress() const override { return remote_; }
  netAddress localAddress() const override { return {}; }

 private:
  std::shared_ptr<pipeShared> s_;
  const int side_;
  const netAddress remote_;
};

}  // namespace

std::pair<std::shared_ptr<netConn>, std::shared_ptr<netConn>> memoryPipe(netAddress firstRemote,
                                                                         netAddress secondRemote) {
  auto s = std::make_shared<pipeShared>();
  return {std::make_shared<pipeEnd>(s, 0, std::move(firstRemote)),
          std::make_shared<pipeEnd>(s, 1, std::move(secondRemote))};
}

}  // namespace qv
