#include "database/password_hasher.hpp"

#include "task/serial_task.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>


namespace qv {

namespace {
constexpr std::uint32_t passes = 2;
constexpr std::uint32_t memoryKiB = 19456;
constexpr std::uint32_t lanes = 1;
}  // namespace

result<passwordKey> derivePasswordKey(std::string_view password, std::span<const std::uint8_t> salt) {
  passwordKey key{};
  const int rc = argon2id_hash_raw(passes, memoryKiB, lanes, password.data(), password.size(), salt.data(), salt.size(),
                                   key.data(), key.size());
  if (rc != ARGON2_OK) return fail(errorf("password key derivation: {}", argon2_error_message(rc)));
  return key;
}

bool passwordKeysEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

result<std::vector<std::uint8_t>> newPasswordSalt() {
  std::vector<std::uint8_t> salt(passwordSaltSize);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return fail(errorf("random salt: source failed"));
  return salt;
}

struct passwordHasher::state {
  // A hand-over queue: a sender waits while another derivation runs.
  serialTask<passwordRequest> task{0, [](passwordRequest& req) { req.done.set(derivePasswordKey(req.password, req.salt)); }};
};

passwordHasher passwordHasher::start() {
  passwordHasher h;
  h.s_ = std::make_shared<state>();
  return h;
}

error passwordHasher::send(passwordRequest request) const {
  if (!s_) return closedConnection();
  return s_->task.send(std::move(request));
}

result<passwordKey> passwordHasher::derive(std::string_view password, std::span<const std::uint8_t> salt) const {
  passwordRequest req{std::string(password), std::vector<std::uint8_t>(salt.begin(), salt.end()), {}};
  auto done = req.done;
  if (auto err = send(std::move(req))) return fail(err);
  return done.get();
}

void passwordHasher::stop() const {
  if (s_) s_->task.stop();
}

signal passwordHasher::done() const { return s_ ? s_->task.done() : closedSignal(); }

}  // namespace qv
