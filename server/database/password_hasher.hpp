#pragma once
// Key derivation for stored passwords (administrators and players), on tasks
// of their own: Argon2id is slow and takes 19 MiB, so a few derivations run
// at a time (one per worker, a worker for every two cores, at most four) and
// callers queue for them. The queue is bounded and shared fairly among the
// askers (a login's remote address) and their blocks (an IPv4 /24, an IPv6
// /64): every request counts towards how busy its address and its block are
// over the last minute, and the next derivation goes to the quietest block,
// and within it the quietest address (a block with no derivation under way
// first; in arrival order among equals). So a request from a quiet address
// or block goes ahead of every queued request of a busier one and waits only
// for the derivations already under way. When the queue is full, a quieter
// asker takes the place of the newest request of the busiest one, which is
// refused; the busiest askers are the ones refused.
#include "task/error.hpp"
#include "task/reply.hpp"
#include "task/signal.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::size_t passwordSaltSize = 16;
using passwordKey = std::array<std::uint8_t, 32>;

// Argon2id, 2 passes, 19456 KiB, one lane, 32-byte key, no secret and no
// associated data, over the password's bytes exactly as given. Fails only on
// inputs the algorithm refuses (a salt under 8 bytes) or when memory runs out.
result<passwordKey> derivePasswordKey(std::string_view password, std::span<const std::uint8_t> salt);

// Compares a derived key with a stored one in time that does not depend on
// where they differ. Keys of different lengths are unequal.
bool passwordKeysEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// A fresh salt of 16 bytes from the cryptographic random source.
result<std::vector<std::uint8_t>> newPasswordSalt();

// The answer to a request that the queue has no room for (its requester's
// share, or the whole queue, is taken). Compared by identity.
const error& passwordQueueFull();

// How much may wait: per requester, and in all; and how many derivations run
// at once (0: one for every two cores, at least one, at most four).
struct passwordQueueLimits {
  std::size_t perRequester = 2;
  std::size_t total = 256;
  unsigned workers = 0;
};

// A queued derivation: its answer, and the number that withdraws it.
struct pendingDerivation {
  std::uint64_t id = 0;
  reply<result<passwordKey>> done;
};

// The handle of the hasher task; copies share it. A default-constructed or
// stopped handle refuses requests with the closed-connection error.
class passwordHasher {
 public:
  passwordHasher() = default;
  // Starts the task (newPasswordHasher).
  static passwordHasher start(passwordQueueLimits limits = {});

  explicit operator bool() const { return s_ != nullptr; }

  // Queues a derivation for `requester` without waiting. A requester whose
  // share is taken, or a full queue that it may not displace anyone from,
  // gets passwordQueueFull() and nothing is derived; a request displaced from
  // a full queue is answered with passwordQueueFull() too; a stopped task
  // answers the closed-connection error.
  result<pendingDerivation> submit(std::string password, std::vector<std::uint8_t> salt, std::string requester) const;
  // Whether the queue's bounds would refuse `requester` now (so that work
  // only a queued request needs can be skipped; submit still decides).
  bool fullFor(const std::string& requester) const;
  // Takes a queued request back: it is answered with the closed-connection
  // error and never derived. One already being derived finishes as usual.
  void withdraw(std::uint64_t id) const;
  // Sends a request and waits for its key (for callers on threads of their
  // own: each such call queues apart from every requester, and waits for room
  // while the whole queue is full).
  result<passwordKey> derive(std::string_view password, std::span<const std::uint8_t> salt) const;
  // Answers every queued request with the closed-connection error without
  // deriving it, lets the derivation in progress finish and waits until the
  // task has ended. Idempotent.
  void stop() const;
  signal done() const;
  // Requests queued and not yet begun.
  std::size_t queued() const;

 private:
  struct state;
  std::shared_ptr<state> s_;
};

}  // namespace qv
