/*
 * Carries bytes both ways across successive web sockets by counting them. Output is queued in
 * chunks until the browser acknowledges it, so a later socket can attach at its own offset and be
 * sent the rest again, while browser bytes already counted in `received_` are skipped. nextSend
 * picks the sender's next step from this state, and onChange lets it wait for the state to move.
 * The budget's lock may be taken while `mu_` is held, never the other way round. Calls to the
 * pipe, the registry and the sockets come after `mu_` is released.
 */
#include "browser_stream/stream.hpp"

#include "browser_stream/stream_budget.hpp"
#include "browser_stream/stream_protocol.hpp"
#include "browser_stream/stream_registry.hpp"
#include "task/log.hpp"
#include "task/service_tasks.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace qv {

namespace {

// Counted up before use, so the first token is 1 and 0 stays free to mean that no expiry is armed.
// One counter serves all streams, and a stream never gets the same token twice.
std::atomic<std::uint64_t> streamExpiryTokens{0};
std::atomic<std::uint64_t> streamSerials{0};

}  // namespace

bool streamInputGate::tryEnter() {
  std::lock_guard g(mu_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

// The test and the queueing share one lock, so a leave on another thread cannot fall between them
// and miss the new waiter.
bool streamInputGate::enterOrWait(std::function<void()> wake) {
  std::lock_guard g(mu_);
  if (!busy_) {
    busy_ = true;
    return true;
  }
  waiters_.push_back(std::move(wake));
  return false;
}

void streamInputGate::leave() {
  std::function<void()> next;
  {
    // The lock ends with this block, before `next` runs, because the woken function may itself
    // call leave, which takes `mu_` again.
    std::lock_guard g(mu_);
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The gate passes straight to the waiter: it stays busy.
  next();
}

// The registry is kept only weakly, so a stream does not keep it alive; each use locks the pointer
// and does without it when it is gone. The budget is shared, so it can still be left after the
// registry has ended.
browserStream::browserStream(std::shared_ptr<browserStreamRegistry> registry, std::shared_ptr<serviceTasks> tasks,
                             std::string streamID, std::uint32_t player, bool isChat,
                             std::shared_ptr<closableConn> ownEnd, std::string address)
    : id(std::move(streamID)),
      character(player),
      chat(isChat),
      pipe(std::move(ownEnd)),
      serial(++streamSerials),
      registry_(registry),
      tasks_(std::move(tasks)),
      budget_(registry ? registry->outputBudget() : nullptr),
      ip_(std::move(address)) {}

browserStream::~browserStream() {
  // The budget keys its entries by address. Without this, a later stream built at the same address
  // would inherit this one's count. Leaving again after a close finds no entry and changes
  // nothing.
  if (budget_) budget_->leave(this);
}

// The swap takes constant time under the lock, however much is queued. `freed` must come in empty,
// since whatever it holds ends up in `output_`.
void browserStream::releaseOutput(std::deque<std::vector<std::uint8_t>>& freed) {
  freed.swap(output_);
  frontSkip_ = 0;
  outputSize_ = 0;
  if (budget_) budget_->leave(this);
}

void browserStream::trimIfDue() {
  if (budget_ && budget_->trimDue()) giveBackFreedMemory();
}

void browserStream::fireChanged() {
  // Counted even when nobody waits: a sender that has looked at the state but not yet registered
  // learns of the change from the count.
  ++changes_;
  if (changeWaiters_.empty()) return;
  std::vector<std::function<void()>> waiters;
  waiters.swap(changeWaiters_);
  for (auto& wake : waiters) wake();
}

bool browserStream::onChange(std::uint64_t seen, std::function<void()> wake) {
  std::lock_guard g(mu_);
  // Closes the gap between nextSend answering wait and the caller registering. If nextSend saw
  // count 5 and an append made it 6, onChange(5) answers false, and the sender looks again instead
  // of sleeping on output that is already there.
  if (closed_ || changes_ != seen) return false;
  changeWaiters_.push_back(std::move(wake));
  return true;
}

// Needs `bytes` <= `outputSize_`, which attach and acknowledge check first; more would wrap the
// size and run past the last chunk. With chunks of 100 and 50 bytes and `frontSkip_` 30, dropping
// 90 uses the 70 left in the first, pops it and sets `frontSkip_` to 20, leaving 30 bytes.
void browserStream::dropFront(std::uint64_t bytes) {
  acknowledged_ += bytes;
  outputSize_ -= static_cast<std::size_t>(bytes);
  if (budget_ && bytes > 0) budget_->release(this, static_cast<std::size_t>(bytes));
  std::size_t left = static_cast<std::size_t>(bytes);
  while (left > 0) {
    const std::size_t inFront = output_.front().size() - frontSkip_;
    if (left < inFront) {
      frontSkip_ += left;
      return;
    }
    left -= inFront;
    output_.pop_front();
    frontSkip_ = 0;
  }
  // The loop pops a chunk it uses up exactly, so this matches a chunk of zero bytes, which an
  // append of nothing to an empty output adds.
  if (!output_.empty() && frontSkip_ == output_.front().size()) {
    output_.pop_front();
    frontSkip_ = 0;
  }
}

// `from` must not lie before `acknowledged_`, and the output must reach far enough to fill `into`,
// or its tail stays unwritten. With `acknowledged_` 1000, `frontSkip_` 20 and `from` 1050, `skip`
// is 70: a first chunk of 50 is passed over and copying starts at byte 20 of the second.
void browserStream::copyOutput(std::uint64_t from, std::span<std::uint8_t> into) const {
  std::size_t skip = static_cast<std::size_t>(from - acknowledged_) + frontSkip_;
  std::size_t at = 0;
  for (const auto& chunk : output_) {
    if (at >= into.size()) break;
    if (skip >= chunk.size()) {
      skip -= chunk.size();
      continue;
    }
    const std::size_t n = std::min(chunk.size() - skip, into.size() - at);
    std::memcpy(into.data() + at, chunk.data() + skip, n);
    at += n;
    skip = 0;
  }
}

browserStream::attachOutcome browserStream::attach(const std::shared_ptr<webSocketHandle>& socket,
                                                   std::uint64_t received, const std::function<error()>& banCheck,
                                                   const std::function<error()>& saveAddress, std::string ip) {
  attachOutcome out;
  std::unique_lock g(mu_);
  if (banCheck) {
    if (error err = banCheck()) {
      out.what = attachOutcome::refused;
      out.reason = err.message();
      // A stream made by this very handshake has no socket and no expiry
      // yet: it expires like any detached one instead of lingering.
      if (!socket_ && !closed_ && expiry_ == 0) {
        const std::uint64_t token = ++streamExpiryTokens;
        expiry_ = token;
        // Released before the registry is called. The token is already stored, so an attach that
        // gets in first clears it and the timer then finds nothing to end.
        g.unlock();
        if (const auto registry = registry_.lock()) registry->armExpiry(shared_from_this(), token);
      }
      return out;
    }
  }
  // The lower bound is tested before the subtraction, which would wrap otherwise. With
  // `acknowledged_` 500 and 200 bytes queued, offsets 500 to 700 are accepted. A stream with a
  // stop code takes no new socket even before it is closed.
  if (closed_ || stopCode_ != 0 || received < acknowledged_ || received - acknowledged_ > outputSize_) {
    out.what = attachOutcome::badOffset;
    return out;
  }
  // These bytes stay dropped even if saving the address fails below. `acknowledged_` then equals
  // `received`, so another attempt at the same offset still passes with a difference of 0.
  dropFront(received - acknowledged_);
  fireChanged();
  if (saveAddress) {
    if (error err = saveAddress()) {
      logf("Saving player IP: {}", err.message());
      out.what = attachOutcome::saveFailed;
      return out;
    }
  }
  ip_ = std::move(ip);
  // From here the old socket no longer matches: its nextSend answers end, its acknowledgements are
  // refused and its detach does nothing.
  out.previous = std::exchange(socket_, socket);
  // A timer already queued in the registry is not removed; with the token cleared, expire turns it
  // away.
  expiry_ = 0;
  fireChanged();
  return out;
}

// Acknowledgements go before output. Sending one stores `received_` in the cursor, so the next
// call without a tick moves on to data unless more input has arrived. A closed stream or a
// replaced socket leaves the default step, end.
browserStream::sendStep browserStream::nextSend(const webSocketHandle* socket, sendCursor& cursor, bool tick) {
  sendStep step;
  std::lock_guard g(mu_);
  if (closed_ || socket_.get() != socket) return step;
  if (cursor.first || tick || received_ != cursor.lastReceived) {
    cursor.first = false;
    cursor.lastReceived = received_;
    step.what = sendStep::acknowledge;
    step.acknowledgement = streamAcknowledgement(received_);
    return step;
  }
  // A fresh cursor starts at 0 and is lifted to the first byte still held, which is how a resumed
  // socket gets the unacknowledged output again. With `acknowledged_` 1000 and 40000 bytes queued,
  // the first frame carries 32768 bytes from 1000 and the second 7232 from 33768.
  cursor.position = std::max(cursor.position, acknowledged_);
  const std::uint64_t end = acknowledged_ + outputSize_;
  if (cursor.position < end) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - cursor.position, streamFramePayload));
    // The frame is built in place: the header, then the output straight from
    // its chunks.
    step.what = sendStep::frame;
    step.data.resize(streamFrameHeader + n);
    putStreamFramePosition(cursor.position, step.data);
    copyOutput(cursor.position, std::span(step.data).subspan(streamFrameHeader));
    cursor.position += n;
    return step;
  }
  step.what = sendStep::wait;
  // Read under the same lock as the test that found no output, so an append after this step always
  // shows as a different count in onChange.
  step.changes = changes_;
  return step;
}

bool browserStream::acknowledge(const webSocketHandle* socket, std::optional<std::uint64_t> received) {
  std::lock_guard g(mu_);
  // A closed stream gave its output away; its socket's close is under way.
  if (closed_ && received) return true;
  // Repeating the current offset is accepted and drops nothing. An offset beyond the queued output
  // is refused, as those bytes were never produced.
  if (!received || socket_.get() != socket || *received < acknowledged_ || *received - acknowledged_ > outputSize_) {
    return false;
  }
  dropFront(*received - acknowledged_);
  fireChanged();
  return true;
}

browserStream::receivePlan browserStream::planReceive(const webSocketHandle* socket,
                                                      std::span<const std::uint8_t> frame) {
  receivePlan plan;
  const auto position = streamFramePosition(frame);
  if (!position) return plan;
  std::lock_guard g(mu_);
  // A frame starting past `received_` would leave a hole in the input, so it is refused.
  if (socket_.get() != socket || *position > received_) return plan;
  const std::uint64_t skip = received_ - *position;
  // The subtraction cannot wrap, because streamFramePosition answers only for frames of at least
  // the header's length. With `received_` 1000, a frame at 900 with 300 payload bytes is delivered
  // from payload byte 100; one with 100 or fewer brings nothing new and is ignored.
  if (skip >= frame.size() - streamFrameHeader) {
    plan.what = receivePlan::ignore;
    return plan;
  }
  plan.what = receivePlan::deliver;
  plan.skip = static_cast<std::size_t>(skip);
  return plan;
}

// The input gate has to be held from planReceive to here, or two frames could be planned against
// the same `received_` and the same bytes written twice. The change also wakes a waiting sender,
// whose next step is then an acknowledgement.
void browserStream::finishReceive(std::uint64_t delivered) {
  std::lock_guard g(mu_);
  received_ += delivered;
  fireChanged();
}

bool browserStream::appendOutput(std::span<const std::uint8_t> bytes) {
  std::vector<std::shared_ptr<browserStream>> victims;
  bool appended = false;
  {
    std::lock_guard g(mu_);
    if (closed_) return false;
    // The stream's own limit is tested first because a successful charge already counts the bytes;
    // the other order would count bytes that are then not stored.
    if (outputSize_ + bytes.size() <= streamOutputLimit &&
        (!budget_ || budget_->charge(this, weak_from_this(), bytes.size(), victims))) {
      // Small reads join the last chunk while it stays within a frame's
      // payload: one allocation per frame's worth instead of one per read.
      if (!output_.empty() && output_.back().size() + bytes.size() <= streamFramePayload) {
        output_.back().insert(output_.back().end(), bytes.begin(), bytes.end());
      } else {
        output_.emplace_back(bytes.begin(), bytes.end());
      }
      outputSize_ += bytes.size();
      fireChanged();
      appended = true;
    }
  }
  // Closed outside the lock: each close takes its own stream's.
  if (!victims.empty()) {
    logf("Browser stream output over its {} MiB budget: closing {} stream(s) holding the most", budget_->limit() >> 20,
         victims.size());
  }
  for (const auto& v : victims) v->close();
  if (appended) return true;
  // charge never lists the calling stream in `victims`, so a stream over its own limit or chosen
  // by the budget is closed here.
  close();
  return false;
}

void browserStream::detach(const webSocketHandle* socket) {
  std::uint64_t token = 0;
  {
    std::lock_guard g(mu_);
    if (closed_ || socket_.get() != socket || !socket_) return;
    socket_.reset();
    token = ++streamExpiryTokens;
    expiry_ = token;
    fireChanged();
  }
  // If a socket attaches before this call, `expiry_` no longer holds `token` and the timer comes
  // to nothing.
  if (const auto registry = registry_.lock()) registry->armExpiry(shared_from_this(), token);
}

// Does not post a removal as close does; run erases the map entry when this answers true. A stale
// timer fails the token test: after detach (7), attach and detach (8), the timer for 7 changes
// nothing.
bool browserStream::expire(std::uint64_t token) {
  std::deque<std::vector<std::uint8_t>> freed;
  {
    std::lock_guard g(mu_);
    if (expiry_ != token || socket_ || closed_) return false;
    closed_ = true;
    expiry_ = 0;
    releaseOutput(freed);
    fireChanged();
  }
  // The chunks must be freed before the trim, which can only hand back memory the allocator
  // already has.
  freed.clear();
  trimIfDue();
  pipe->close();
  return true;
}

void browserStream::stop(std::uint16_t code) {
  {
    std::lock_guard g(mu_);
    // Set before anything closes, so closeSocket reports this code whichever path ends the socket,
    // and attach refuses newcomers meanwhile.
    stopCode_ = code;
  }
  auto pipeEnd = pipe;
  serviceEntry entry = enter(tasks_, [pipeEnd] { pipeEnd->close(); });
  if (!entry.accepted) return;
  // Closing submits `remove`, and stop runs inside registry commands.
  auto self = shared_from_this();
  try {
    std::thread([self, entry = std::move(entry)]() mutable {
      self->close();
      entry.leave();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to close it on: the pipe's end still ends the stream.
    pipe->close();
  }
}

void browserStream::close() {
  std::shared_ptr<webSocketHandle> socket;
  std::deque<std::vector<std::uint8_t>> freed;
  {
    std::lock_guard g(mu_);
    // Testing and setting `closed_` under one lock lets a single caller, here or in expire, do the
    // teardown.
    if (closed_) return;
    closed_ = true;
    expiry_ = 0;
    socket = socket_;
    releaseOutput(freed);
    fireChanged();
  }
  freed.clear();
  trimIfDue();
  pipe->close();
  if (const auto registry = registry_.lock()) {
    auto self = shared_from_this();
    registry->post([self](browserStreamMap& streams) {
      // The entry goes only if it still holds this very stream; another stream stored under the
      // same id stays. The captured `self` keeps this one alive until the command runs.
      if (const auto it = streams.find(self->id); it != streams.end() && it->second == self) streams.erase(it);
    });
  }
  // Called without the lock, since closeSocket takes `mu_` itself and the mutex is not recursive.
  if (socket) closeSocket(socket, 1000, "Game connection ended");
}

// Stop codes other than the two tested here leave the caller's code and reason as they are.
void browserStream::closeSocket(const std::shared_ptr<webSocketHandle>& socket, std::uint16_t code,
                                std::string reason) {
  std::uint16_t stop;
  {
    std::lock_guard g(mu_);
    stop = stopCode_;
  }
  if (stop == streamTakenOver) {
    code = stop;
    reason = "Character connected elsewhere";
  } else if (stop == streamEndedByAdministrator) {
    code = stop;
    reason = "An administrator ended this session";
  }
  socket->closeWith(code, std::move(reason));
}

void browserStream::setStopCode(std::uint16_t code) {
  std::lock_guard g(mu_);
  stopCode_ = code;
}

bool browserStream::closed() const {
  std::lock_guard g(mu_);
  return closed_;
}
std::uint16_t browserStream::stopCode() const {
  std::lock_guard g(mu_);
  return stopCode_;
}
std::uint64_t browserStream::received() const {
  std::lock_guard g(mu_);
  return received_;
}
std::uint64_t browserStream::acknowledged() const {
  std::lock_guard g(mu_);
  return acknowledged_;
}
std::size_t browserStream::outputSize() const {
  std::lock_guard g(mu_);
  return outputSize_;
}
std::string browserStream::ip() const {
  std::lock_guard g(mu_);
  return ip_;
}
std::shared_ptr<webSocketHandle> browserStream::socket() const {
  std::lock_guard g(mu_);
  return socket_;
}
bool browserStream::expiryArmed() const {
  std::lock_guard g(mu_);
  return expiry_ != 0;
}
bool browserStream::unheld() const {
  // All three fields are read under one lock; asking closed, socket and expiryArmed in turn could
  // mix states from before and after an attach.
  std::lock_guard g(mu_);
  return !closed_ && !socket_ && expiry_ != 0;
}

void setStreamStopCode(browserStream& stream, std::uint16_t code) { stream.setStopCode(code); }

}  // namespace qv
