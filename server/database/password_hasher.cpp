#include "database/password_hasher.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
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
  // Derivations begun for a requester within the current window.
  struct usage {
    std::chrono::steady_clock::time_point since;
    std::size_t served = 0;
  };
  static constexpr std::chrono::seconds usageWindow{60};
  static constexpr std::size_t usageSweep = 4096;

  explicit state(passwordQueueLimits l) : limits(l) {}
  ~state() { stop(); }

  const passwordQueueLimits limits;
  std::mutex mu;
  std::condition_variable work;  // the workers wait for a request
  std::condition_variable room;  // blocking callers wait while the queue is full
  bool stopping = false;
  error startError;
  // The waiting requests per requester, and the requesters with a queued
  // request in the order they queued (each listed once).
  std::map<std::string, std::deque<entry>> queues;
  std::deque<std::string> turns;
  std::unordered_map<std::uint64_t, std::string> requesterOf;
  std::size_t total = 0;
  std::map<std::string, std::size_t> deriving;  // derivations under way per requester
  std::unordered_map<std::string, usage> recent;
  std::uint64_t nextID = 0;
  signal finished;
  std::once_flag stopOnce;
  std::vector<std::jthread> threads;
  std::size_t running = 0;  // workers that have not ended

  std::size_t pendingOf(const std::string& requester) const {
    const auto q = queues.find(requester);
    const auto d = deriving.find(requester);
    return (q == queues.end() ? 0 : q->second.size()) + (d == deriving.end() ? 0 : d->second);
  }

  std::size_t servedLately(const std::string& requester, std::chrono::steady_clock::time_point now) const {
    const auto u = recent.find(requester);
    if (u == recent.end() || now - u->second.since >= usageWindow) return 0;
    return u->second.served;
  }

  void countServed(const std::string& requester, std::chrono::steady_clock::time_point now) {
    if (recent.size() >= usageSweep) {
      std::erase_if(recent, [&](const auto& r) { return now - r.second.since >= usageWindow; });
    }
    usage& u = recent[requester];
    if (u.served == 0 || now - u.since >= usageWindow) u = usage{now, 0};
    ++u.served;
  }

  result<pendingDerivation> enqueue(std::unique_lock<std::mutex>&, std::string password, std::vector<std::uint8_t> salt,
                                    std::string requester) {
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

  // With the queue full: the newest request of the requester served most
  // lately, when that is more than `requester`; it leaves the queue.
  std::optional<entry> displaceFor(const std::string& requester) {
    const auto now = std::chrono::steady_clock::now();
    const std::size_t mine = servedLately(requester, now);
    const std::string* victim = nullptr;
    std::size_t most = mine;
    for (const auto& [who, q] : queues) {
      const std::size_t served = servedLately(who, now);
      if (served > most) {
        most = served;
        victim = &who;
      }
    }
    if (victim == nullptr) return std::nullopt;
    const std::string who = *victim;
    auto q = queues.find(who);
    entry e = std::move(q->second.back());
    q->second.pop_back();
    requesterOf.erase(e.id);
    --total;
    if (q->second.empty()) {
      std::erase(turns, who);
      queues.erase(q);
    }
    return e;
  }

  // Takes the next request: from the requester served least lately, the
  // first of them in turn; nullopt once stopping.
  std::optional<std::pair<entry, std::string>> next() {
    std::unique_lock lock(mu);
    work.wait(lock, [&] { return stopping || !turns.empty(); });
    if (stopping) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    auto chosen = turns.begin();
    std::size_t least = servedLately(*chosen, now);
    for (auto it = std::next(turns.begin()); it != turns.end() && least > 0; ++it) {
      const std::size_t served = servedLately(*it, now);
      if (served < least) {
        least = served;
        chosen = it;
      }
    }
    std::string requester = std::move(*chosen);
    turns.erase(chosen);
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
    ++deriving[requester];
    countServed(requester, now);
    room.notify_all();
    return std::pair{std::move(e), std::move(requester)};
  }

  void run() {
    while (auto job = next()) {
      auto& [e, requester] = *job;
      auto key = derivePasswordKey(e.password, e.salt);
      {
        std::lock_guard lock(mu);
        if (auto d = deriving.find(requester); d != deriving.end() && --d->second == 0) deriving.erase(d);
      }
      // Answered outside the lock: the answer may wake a coroutine at once.
      e.done.set(std::move(key));
    }
    bool last;
    {
      std::lock_guard lock(mu);
      last = --running == 0;
    }
    if (last) finished.close();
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
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
      if (threads.empty()) finished.close();
    });
  }
};

passwordHasher passwordHasher::start(passwordQueueLimits limits) {
  passwordHasher h;
  h.s_ = std::make_shared<state>(limits);
  unsigned workers = limits.workers;
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  for (unsigned i = 0; i < workers; ++i) {
    try {
      {
        std::lock_guard lock(h.s_->mu);
        ++h.s_->running;
      }
      h.s_->threads.emplace_back([s = h.s_.get()] { s->run(); });
    } catch (const std::system_error& e) {
      std::lock_guard lock(h.s_->mu);
      --h.s_->running;
      // Fewer workers do; with none every request is refused with this error.
      if (h.s_->threads.empty()) {
        h.s_->stopping = true;
        h.s_->startError = errorf("password hasher: cannot start its task: {}", e.what());
      }
      break;
    }
  }
  return h;
}

result<pendingDerivation> passwordHasher::submit(std::string password, std::vector<std::uint8_t> salt,
                                                 std::string requester) const {
  if (!s_) return fail(closedConnection());
  std::unique_lock lock(s_->mu);
  if (s_->stopping) return fail(s_->startError ? s_->startError : closedConnection());
  if (s_->pendingOf(requester) >= s_->limits.perRequester) return fail(passwordQueueFull());
  std::optional<state::entry> displaced;
  if (s_->total >= s_->limits.total) {
    displaced = s_->displaceFor(requester);
    if (!displaced) return fail(passwordQueueFull());
  }
  auto queued = s_->enqueue(lock, std::move(password), std::move(salt), std::move(requester));
  lock.unlock();
  if (displaced) displaced->done.set(fail(passwordQueueFull()));
  return queued;
}

bool passwordHasher::fullFor(const std::string& requester) const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  if (s_->stopping) return false;
  if (s_->pendingOf(requester) >= s_->limits.perRequester) return true;
  if (s_->total < s_->limits.total) return false;
  // A full queue still takes a requester served less lately than another.
  const auto now = std::chrono::steady_clock::now();
  const std::size_t mine = s_->servedLately(requester, now);
  for (const auto& [who, q] : s_->queues) {
    if (s_->servedLately(who, now) > mine) return false;
  }
  return true;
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
