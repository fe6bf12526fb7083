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
#include <optional>
#include <memory>
#include <string>
#include <cstddef>
#include <thread>
#include <variant>
#include <vector>

namespace qv {

class browserStream;
class streamOutputBudget;

using browserStreamMap = std::map<std::string, std::shared_ptr<browserStream>>;

// The live streams one browser may keep: per browser identity (its
// character) and kind, and per address (an IPv6 /64 counting as one). A
// new stream past either cap takes the place of the oldest stream of that
// group that no socket holds, or is refused when every one of them is held.
struct streamCaps {
  std::size_t perIdentity = 4;
  std::size_t perAddress = 32;
};

// What a new stream's handshake may do.
struct streamCapDecision {
  bool admitted = true;
  std::string refusal;                                  // when not admitted
  std::vector<std::shared_ptr<browserStream>> evicted;  // to close before the new one is made
};
// Decides over the registry's map (on its task) for a new stream of
// `character` and kind `chat` from `ip` (empty: not an IP address, counted
// under `address` instead).
streamCapDecision admitNewStream(const browserStreamMap& streams, std::uint32_t character, bool chat,
                                 const std::string& address, const streamCaps& caps);

class browserStreamRegistry : public std::enable_shared_from_this<browserStreamRegistry> {
 public:
  // Starts the registry's task; detached streams expire after `detachedLife`
  // on `clock`; all streams together hold at most `outputBudget` bytes of
  // unacknowledged output.
  explicit browserStreamRegistry(const qv::clock& clock = systemClock(),
                                 std::chrono::nanoseconds detachedLife = std::chrono::seconds(120),
                                 std::size_t outputBudget = defaultStreamOutputBudget);
  browserStreamRegistry(const browserStreamRegistry&) = delete;
  browserStreamRegistry& operator=(const browserStreamRegistry&) = delete;
  // Stops the task if nobody did and joins it.
  ~browserStreamRegistry();

  // Runs `op` with the map on the registry's task and waits until it has
  // run: true; false once the registry has stopped (`op` never runs). Never
  // from inside a command: the registry would wait for itself.
  bool submit(std::function<void(browserStreamMap&)> op);
  // Hands `op` to the registry's task without waiting (nothing happens once
  // it has stopped); safe inside a command, which it then follows.
  void post(std::function<void(browserStreamMap&)> op);

  // The process's budget of unacknowledged stream output.
  const std::shared_ptr<streamOutputBudget>& outputBudget() const { return budget_; }
  static constexpr std::size_t defaultStreamOutputBudget = std::size_t{256} << 20;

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
    std::optional<reply<bool>> ran;  // none for a posted command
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
  const std::shared_ptr<streamOutputBudget> budget_;
  mailbox<event> inbox_;
  qv::signal done_;
  std::jthread thread_;
};

}  // namespace qv
