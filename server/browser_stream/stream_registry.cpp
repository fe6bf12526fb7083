#include "browser_stream/stream_registry.hpp"

#include "browser_stream/stream.hpp"

#include <queue>

namespace qv {

browserStreamRegistry::browserStreamRegistry(const qv::clock& clock, std::chrono::nanoseconds detachedLife)
    : clock_(&clock), detachedLife_(detachedLife), inbox_(mailbox<event>::unbounded, clock) {
  thread_ = std::jthread([this] { run(); });
}

browserStreamRegistry::~browserStreamRegistry() { stop(); }

bool browserStreamRegistry::submit(std::function<void(browserStreamMap&)> op) {
  command c{std::move(op), reply<bool>()};
  reply<bool> ran = c.ran;
  if (inbox_.send(event(std::move(c)))) return false;
  return ran.get();
}

void browserStreamRegistry::armExpiry(const std::shared_ptr<browserStream>& stream, std::uint64_t token) {
  (void)inbox_.send(event(expiry{stream, token, clock_->now() + detachedLife_}));
}

void browserStreamRegistry::stop() {
  for (auto& left : inbox_.close()) {
    if (auto* c = std::get_if<command>(&left)) c->ran.set(false);
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void browserStreamRegistry::run() {
  browserStreamMap streams;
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
      if (!stream || !stream->expire(e.token)) continue;
      // The expiry deletes its own entry: `remove` would be a command inside a command.
      if (const auto it = streams.find(stream->id); it != streams.end() && it->second == stream) streams.erase(it);
    }
    if (st != receiveStatus::received) continue;
    if (auto* c = std::get_if<command>(&*got)) {
      c->op(streams);
      c->ran.set(true);
    } else {
      timers.push(std::get<expiry>(std::move(*got)));
    }
  }
  // The streams left open belong to the service registry's stop.
  done_.close();
}

}  // namespace qv
