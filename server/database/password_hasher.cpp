#include "database/password_hasher.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <mutex>
#include <thread>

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
  state() : requests(0) {}
  ~state() { stopTask(); }

  void run() {
    while (auto req = requests.receive()) req->done.set(derivePasswordKey(req->password, req->salt));
    finished.close();
  }

  void stopTask() {
    std::call_once(stopOnce, [&] {
      requests.close();
      if (task.joinable()) task.join();
    });
  }

  mailbox<passwordRequest> requests;
  signal finished;
  std::once_flag stopOnce;
  std::jthread task;
};

passwordHasher passwordHasher::start() {
  passwordHasher h;
  h.s_ = std::make_shared<state>();
  state* s = h.s_.get();
  s->task = std::jthread([s] { s->run(); });
  return h;
}

error passwordHasher::send(passwordRequest request) const {
  if (!s_) return closedConnection();
  return s_->requests.send(std::move(request));
}

result<passwordKey> passwordHasher::derive(std::string_view password, std::span<const std::uint8_t> salt) const {
  passwordRequest req{std::string(password), std::vector<std::uint8_t>(salt.begin(), salt.end()), {}};
  auto done = req.done;
  if (auto err = send(std::move(req))) return fail(err);
  return done.get();
}

void passwordHasher::stop() const {
  if (s_) s_->stopTask();
}

signal passwordHasher::done() const {
  if (!s_) {
    signal s;
    s.close();
    return s;
  }
  return s_->finished;
}

}  // namespace qv
