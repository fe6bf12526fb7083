#include "database/password_hasher.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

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

const error& passwordQueueFull() {
  static const error e("password hasher: queue full");
  return e;
}

struct passwordHasher::state {
  struct entry {
    std::uint64_t id = 0;
    std::string password;
    std::vector<std::uint8_t> salt;
    reply<result<passwordKey>> done;
  };

  explicit state(passwordQueueLimits l) : limits(l) {}
  ~state() { stop(); }

  const passwordQueueLimits limits;
  std::mutex mu;
  std::condition_variable work;  // the task waits for a request
  std::condition_variable room;  // blocking callers wait while the queue is full
  bool stopping = false;
  error startError;
  // The waiting requests per requester, and the order in which requesters
  // take their turns (each requester with a queued request is listed once).
  std::map<std::string, std::deque<entry>> queues;
  std::deque<std::string> turns;
  std::unordered_map<std::uint64_t, std::string> requesterOf;
  std::size_t total = 0;
  std::optional<std::string> deriving;  // whose request is being derived
  std::uint64_t nextID = 0;
  signal finished;
  std::once_flag stopOnce;
  std::jthread thread;

  std::size_t pendingOf(const std::string& requester) const {
    const auto q = queues.find(requester);
    return (q == queues.end() ? 0 : q->second.size()) + (deriving == requester ? 1 : 0);
  }

  result<pendingDerivation> enqueue(std::unique_lock<std::mutex>&, std::string password,
                                    std::vector<std::uint8_t> salt, std::string requester) {
    entry e{++nextID, std::move(password), std::move(salt), {}};
    pendingDerivation p{e.id, e.done};
    auto& q = queues[requester];
    if (q.empty()) turns.push_back(requester);
    requesterOf.emplace(e.id, requester);
    q.push_back(std::move(e));
    ++total;
    work.notify_one();
    return p;
  }

  // Takes the next request in turn; nullopt once stopping.
  std::optional<entry> next() {
    std::unique_lock lock(mu);
    work.wait(lock, [&] { return stopping || !turns.empty(); });
    if (stopping) return std::nullopt;
    std::string requester = std::move(turns.front());
    turns.pop_front();
    auto q = queues.find(requester);
    entry e = std::move(q->second.front());
    q->second.pop_front();
    --total;
    requesterOf.erase(e.id);
    if (q->second.empty()) {
      queues.erase(q);
    } else {
      turns.push_back(requester);
    }
    deriving = std::move(requester);
    room.notify_all();
    return e;
  }

  void run() {
    while (auto e = next()) {
      auto key = derivePasswordKey(e->password, e->salt);
      {
        std::lock_guard lock(mu);
        deriving.reset();
      }
      // Answered outside the lock: the answer may wake a coroutine at once.
      e->done.set(std::move(key));
    }
    finished.close();
  }

  void stop() {
    std::call_once(stopOnce, [&] {
      std::vector<entry> left;
      {
        std::lock_guard lock(mu);
        stopping = true;
        for (auto& [requester, q] : queues) {
          for (auto& e : q) left.push_back(std::move(e));
        }
        queues.clear();
        turns.clear();
        requesterOf.clear();
        total = 0;
        work.notify_all();
        room.notify_all();
      }
      for (auto& e : left) e.done.set(fail(closedConnection()));
      if (thread.joinable()) {
        thread.join();
      } else {
        finished.close();
      }
    });
  }
};

passwordHasher passwordHasher::start(passwordQueueLimits limits) {
  passwordHasher h;
  h.s_ = std::make_shared<state>(limits);
  try {
    h.s_->thread = std::jthread([s = h.s_.get()] { s->run(); });
  } catch (const std::system_error& e) {
    // No thread: every request is refused with this error.
    std::lock_guard lock(h.s_->mu);
    h.s_->stopping = true;
    h.s_->startError = errorf("password hasher: cannot start its task: {}", e.what());
  }
  return h;
}

result<pendingDerivation> passwordHasher::submit(std::string password, std::vector<std::uint8_t> salt,
                                                 std::string requester) const {
  if (!s_) return fail(closedConnection());
  std::unique_lock lock(s_->mu);
  if (s_->stopping) return fail(s_->startError ? s_->startError : closedConnection());
  if (s_->total >= s_->limits.total || s_->pendingOf(requester) >= s_->limits.perRequester)
    return fail(passwordQueueFull());
  return s_->enqueue(lock, std::move(password), std::move(salt), std::move(requester));
}

bool passwordHasher::fullFor(const std::string& requester) const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return !s_->stopping && (s_->total >= s_->limits.total || s_->pendingOf(requester) >= s_->limits.perRequester);
}

void passwordHasher::withdraw(std::uint64_t id) const {
  if (!s_) return;
  std::optional<state::entry> taken;
  {
    std::lock_guard lock(s_->mu);
    const auto where = s_->requesterOf.find(id);
    if (where == s_->requesterOf.end()) return;  // begun, answered or unknown
    auto q = s_->queues.find(where->second);
    for (auto it = q->second.begin(); it != q->second.end(); ++it) {
      if (it->id != id) continue;
      taken = std::move(*it);
      q->second.erase(it);
      break;
    }
    if (q->second.empty()) {
      std::erase(s_->turns, where->second);
      s_->queues.erase(q);
    }
    s_->requesterOf.erase(where);
    --s_->total;
    s_->room.notify_all();
  }
  if (taken) taken->done.set(fail(closedConnection()));
}

result<passwordKey> passwordHasher::derive(std::string_view password, std::span<const std::uint8_t> salt) const {
  if (!s_) return fail(closedConnection());
  std::unique_lock lock(s_->mu);
  s_->room.wait(lock, [&] { return s_->stopping || s_->total < s_->limits.total; });
  if (s_->stopping) return fail(s_->startError ? s_->startError : closedConnection());
  // A requester of its own: no address can be named like this.
  std::string requester = fmt::format("\x01thread {}", s_->nextID + 1);
  auto pending = s_->enqueue(lock, std::string(password), std::vector<std::uint8_t>(salt.begin(), salt.end()),
                             std::move(requester));
  lock.unlock();
  if (!pending) return fail(pending.error());
  return pending->done.get();
}

void passwordHasher::stop() const {
  if (s_) s_->stop();
}

signal passwordHasher::done() const {
  if (s_) return s_->finished;
  signal closed;
  closed.close();
  return closed;
}

std::size_t passwordHasher::queued() const {
  if (!s_) return 0;
  std::lock_guard lock(s_->mu);
  return s_->total;
}

}  // namespace qv
