#pragma once
// The registry of open browser streams: one task owns the map from stream id
// to stream, and every change to it (a handshake's look-up and creation, the
// expiry of a detached stream, the removal of a closed one, the stop of a
// player's streams) runs there as a command, one at a time.
#include "task/clock.hpp"
#include "task/mailbox.hpp"
#include "task/reply.hpp"
#include "task/signal.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qv {

class browserStream;

using browserStreamMap = std::map<std::string, std::shared_ptr<browserStream>>;

class browserStreamRegistry : public std::enable_shared_from_this<browserStreamRegistry> {
 public:
  // Starts the registry's task; detached streams expire after `detachedLife`
  // on `clock`.
  explicit browserStreamRegistry(const qv::clock& clock = systemClock(),
                                 std::chrono::nanoseconds detachedLife = std::chrono::seconds(120));
  browserStreamRegistry(const browserStreamRegistry&) = delete;
  browserStreamRegistry& operator=(const browserStreamRegistry&) = delete;
  // Stops the task if nobody did and joins it.
  ~browserStreamRegistry();

  // Runs `op` with the map on the registry's task and waits until it has
  // run: true; false once the registry has stopped (`op` never runs). Never
  // from inside a command: the registry would wait for itself.
  bool submit(std::function<void(browserStreamMap&)> op);

  // Arms the expiry `token` of a detached stream (never blocks; nothing
  // happens once the registry has stopped).
  void armExpiry(const std::shared_ptr<browserStream>& stream, std::uint64_t token);

  // The stop: ends the task (open streams are left to the service registry's
  // stop) and waits until it has ended. Later submits answer false.
  void stop();

  // Closed once the task has ended.
  const qv::signal& done() const { return done_; }
  const qv::clock& clock() const { return *clock_; }

 private:
  struct command {
    std::function<void(browserStreamMap&)> op;
    reply<bool> ran;
  };
  struct expiry {
    std::weak_ptr<browserStream> stream;
    std::uint64_t token = 0;
    steadyTime at{};
  };
  using event = std::variant<command, expiry>;
  void run();

  const qv::clock* clock_;
  const std::chrono::nanoseconds detachedLife_;
  mailbox<event> inbox_;
  qv::signal done_;
  std::jthread thread_;
};

}  // namespace qv
