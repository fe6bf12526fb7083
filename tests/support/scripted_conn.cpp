/*
 * Plays a fixed script of incoming chunks to the reader and records what is written back. Reads
 * consume the chunk queue from the front, running a chunk's beforeChunk step first; once it is
 * empty they report end of stream or, held open, wait for close(). mu_ guards the queue, the
 * record and the closed flag, and is released around callbacks and waits.
 */
#include "support/scripted_conn.hpp"

#include "net/await.hpp"

#include <algorithm>

namespace qv::testing {

scriptedConn::scriptedConn(std::vector<std::vector<std::uint8_t>> chunks, std::string remoteIP, bool holdOpen)
    : chunks_(chunks.begin(), chunks.end()), remote_{std::move(remoteIP), 40000}, holdOpen_(holdOpen) {}

awaitable<result<std::size_t>> scriptedConn::read(std::span<std::uint8_t> buffer) {
  std::unique_lock lock(mu_);
  if (closed_) co_return fail(closedConnection());
  for (;;) {
    while (!chunks_.empty() && chunks_.front().empty()) {
      chunks_.pop_front();
      ++front_;
    }
    const auto before = beforeChunk.find(front_);
    if (chunks_.empty() || before == beforeChunk.end()) break;
    const auto run = std::move(before->second);
    beforeChunk.erase(before);
    std::vector<std::uint8_t> chunk = std::move(chunks_.front());
    // The step runs unlocked because it may call written() or close() here, which lock mu_. Its
    // entry is already erased, so it runs once; the loop then goes round again in case it emptied
    // the chunk.
    lock.unlock();
    run(chunk);
    lock.lock();
    chunks_.front() = std::move(chunk);
    if (closed_) co_return fail(closedConnection());
  }
  if (chunks_.empty() && holdOpen_) {
    lock.unlock();
    co_await asyncWait(closedSignal_);
    co_return fail(closedConnection());
  }
  if (chunks_.empty()) co_return fail(endOfStream());
  auto& next = chunks_.front();
  // A 10 byte chunk read with a 4 byte buffer comes out as 4, 4 and 2 bytes.
  const std::size_t n = std::min(buffer.size(), next.size());
  std::copy_n(next.begin(), n, buffer.begin());
  next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
  bytesRead_ += n;
  co_return n;
}

awaitable<error> scriptedConn::write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if (closed_) co_return closedConnection();
  written_.insert(written_.end(), data.begin(), data.end());
  co_return error{};
}

void scriptedConn::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  closedSignal_.close();
}

void scriptedConn::watchPeerGone(std::function<void()> gone) {
  bool left;
  {
    std::lock_guard lock(mu_);
    // A chunk read to its end stays queued, empty, until the next read, so an empty queue is not
    // the test.
    left = leavesAfterScript && std::ranges::all_of(chunks_, [](const auto& c) { return c.empty(); });
  }
  if (left) gone();
}

std::vector<std::uint8_t> scriptedConn::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

std::size_t scriptedConn::bytesRead() const {
  std::lock_guard lock(mu_);
  return bytesRead_;
}

bool scriptedConn::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace qv::testing
