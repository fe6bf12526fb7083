/*
 * Owns the map of live streams on one thread and decides whether another stream may join it. The
 * map is a local of run, reached only by commands sent through the mailbox, so it needs no lock.
 * Expiry timers come through the same mailbox and wait in a queue ordered by time. stop closes the
 * mailbox, which ends the loop.
 */
#include "browser_stream/stream_registry.hpp"

#include "browser_stream/stream.hpp"
#include "browser_stream/stream_budget.hpp"
#include "task/address_block.hpp"

#include <algorithm>
#include <queue>

namespace qv {

namespace {

// Trimming the allocator after every close would cost more than it gives:
// once streams that went had held this much.
constexpr std::size_t trimAfterFreed = std::size_t{64} << 20;

}  // namespace

// Only chooses; closing the streams in `evicted` is left to the caller. Just streams without a
// socket and with an armed expiry can be chosen, so a browser in use is never pushed out. At most
// one goes for each cap.
streamCapDecision admitNewStream(const browserStreamMap& streams, std::uint32_t character, bool chat,
                                 const std::string& address, const streamCaps& caps) {
  streamCapDecision out;
  // An IPv6 host holds a whole /64: its addresses share one cap.
  const std::string unit = addressBoundKey(address);
  const auto samePlace = [&unit](const browserStream& s) { return addressBoundKey(s.ip()) == unit; };
  std::size_t ofIdentity = 0, ofAddress = 0;
  std::vector<std::shared_ptr<browserStream>> unheldOfIdentity, unheldOfAddress;
  for (const auto& [id, s] : streams) {
    if (!s || s->closed()) continue;
    const bool identity = s->character == character && s->chat == chat;
    const bool place = samePlace(*s);
    if (!identity && !place) continue;
    // Read once, so both lists agree on this stream even if a socket attaches meanwhile.
    const bool unheld = s->unheld();
    if (identity) {
      ++ofIdentity;
      if (unheld) unheldOfIdentity.push_back(s);
    }
    if (place) {
      ++ofAddress;
      if (unheld) unheldOfAddress.push_back(s);
    }
  }
  // The oldest of `among` that is not already chosen.
  const auto oldest = [&out](const std::vector<std::shared_ptr<browserStream>>& among) {
    std::shared_ptr<browserStream> found;
    for (const auto& s : among) {
      if (std::find(out.evicted.begin(), out.evicted.end(), s) != out.evicted.end()) continue;
      if (!found || s->serial < found->serial) found = s;
    }
    return found;
  };
  // Reaching the cap is already too many, because the new stream is not counted yet.
  if (ofIdentity >= caps.perIdentity) {
    const auto victim = oldest(unheldOfIdentity);
    if (!victim) {
      out.admitted = false;
      out.refusal = "Too many streams for this browser";
      return out;
    }
    out.evicted.push_back(victim);
    // One eviction can serve both caps. With 8 streams at an address capped at 8, a victim from
    // that address brings the count to 7 and no second one goes. A victim from elsewhere frees no
    // place here.
    if (samePlace(*victim)) --ofAddress;
  }
  if (ofAddress >= caps.perAddress) {
    const auto victim = oldest(unheldOfAddress);
    if (!victim) {
      out.admitted = false;
      out.refusal = "Too many streams from this address";
      // The newcomer is refused, so the stream chosen for the identity cap must not be closed for
      // it.
      out.evicted.clear();
      return out;
    }
    out.evicted.push_back(victim);
  }
  return out;
}

browserStreamRegistry::browserStreamRegistry(const qv::clock& clock, std::chrono::nanoseconds detachedLife,
                                             std::size_t outputBudget)
    : clock_(&clock),
      detachedLife_(detachedLife),
      budget_(std::make_shared<streamOutputBudget>(outputBudget, trimAfterFreed)),
      inbox_(mailbox<event>::unbounded, clock) {
  // Started in the body, once the clock and the mailbox are set, as run uses both straight away.
  thread_ = std::jthread([this] { run(); });
}

browserStreamRegistry::~browserStreamRegistry() { stop(); }

// Waits for the command to run, so calling it from inside a command would wait on its own thread
// for ever; post is for that. False means the command did not run: the mailbox refused it, or stop
// found it still queued.
bool browserStreamRegistry::submit(std::function<void(browserStreamMap&)> op) {
  reply<bool> ran;
  if (inbox_.send(event(command{std::move(op), ran}))) return false;
  return ran.get();
}

void browserStreamRegistry::post(std::function<void(browserStreamMap&)> op) {
  (void)inbox_.send(event(command{std::move(op), std::nullopt}));
}

void browserStreamRegistry::armExpiry(const std::shared_ptr<browserStream>& stream, std::uint64_t token) {
  (void)inbox_.send(event(expiry{stream, token, clock_->now() + detachedLife_}));
}

void browserStreamRegistry::stop() {
  for (auto& left : inbox_.close()) {
    // Each submit caller still waiting is answered here; otherwise it would block on a command
    // that will not run.
    if (auto* c = std::get_if<command>(&left); c && c->ran) c->ran->set(false);
  }
  if (thread_.joinable()) {
    // A command may lead to stop on the registry's own thread, and a thread cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void browserStreamRegistry::run() {
  browserStreamMap streams;
  // A priority_queue keeps its greatest element on top, so the reversed comparison puts the
  // earliest deadline there.
  const auto later = [](const expiry& a, const expiry& b) { return a.at > b.at; };
  std::priority_queue<expiry, std::vector<expiry>, decltype(later)> timers(later);
  for (;;) {
    const steadyTime next = timers.empty() ? steadyTime::max() : timers.top().at;
    std::optional<event> got;
    const receiveStatus st = inbox_.receiveUntil(next, got);
    if (st == receiveStatus::closed) break;
    // Due expiries run before the command that arrived: a command sent after
    // the clock passed an expiry finds the stream gone.
    const steadyTime now = clock_->now();
    while (!timers.empty() && timers.top().at <= now) {
      const expiry e = timers.top();
      timers.pop();
      const auto stream = e.stream.lock();
      // Timers are not withdrawn when a socket returns or a stream closes; they fall due here and
      // are skipped.
      if (!stream || !stream->expire(e.token)) continue;
      // The expiry deletes its own entry: `remove` would be a command inside a command.
      if (const auto it = streams.find(stream->id); it != streams.end() && it->second == stream) streams.erase(it);
    }
    // The wait ended at a deadline, not with an event, so `got` holds nothing to handle.
    if (st != receiveStatus::received) continue;
    if (auto* c = std::get_if<command>(&*got)) {
      c->op(streams);
      if (c->ran) c->ran->set(true);
    } else {
      timers.push(std::get<expiry>(std::move(*got)));
    }
  }
  // The streams left open belong to the service registry's stop.
  done_.close();
}

}  // namespace qv
