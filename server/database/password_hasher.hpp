#pragma once
// Key derivation for stored passwords (administrators and players), on a task
// of its own: Argon2id is slow and takes 19 MiB, so at most one derivation
// runs at a time and callers queue for it (a hand-over queue: a sender waits
// while another derivation runs).
#include "task/error.hpp"
#include "task/mailbox.hpp"
#include "task/reply.hpp"
#include "task/signal.hpp"

#include <array>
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

struct passwordRequest {
  std::string password;
  std::vector<std::uint8_t> salt;
  reply<result<passwordKey>> done;
};

// The handle of the hasher task; copies share it. A default-constructed or
// stopped handle refuses requests with the closed-connection error.
class passwordHasher {
 public:
  passwordHasher() = default;
  // Starts the task (newPasswordHasher).
  static passwordHasher start();

  explicit operator bool() const { return s_ != nullptr; }

  // Hands the request to the task (waiting while another derivation runs).
  error send(passwordRequest request) const;
  // Sends a request and waits for its key.
  result<passwordKey> derive(std::string_view password, std::span<const std::uint8_t> salt) const;
  // Closes the queue and waits until the task has ended. Idempotent.
  void stop() const;
  signal done() const;

 private:
  struct state;
  std::shared_ptr<state> s_;
};

}  // namespace qv
