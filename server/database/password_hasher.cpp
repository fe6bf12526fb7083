#include "database/password_hasher.hpp"

#include "task/address_block.hpp"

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
  using timePoint = std::chrono::steady_clock::time_point;
  struct entry {
    std::uint64_t id = 0;
    std::string password;
    std::vector<std::uint8_t> salt;
    reply<result<passwordKey>> done;
  };
  // Requests asked for by one address or one block lately: the count of the
  // current minute and of the one before, weighed by how much of it is still
  // within the last minute.
  struct askCount {
    timePoint since;
    std::size_t current = 0;
    std::size_t previous = 0;
  };
  // How busy a requester is: its block's requests, then its own, lately.
  struct rank {
    double block = 0;
    double address = 0;
    auto operator<=>(const rank&) const = default;
  };
  static constexpr std::chrono::seconds askWindow{60};
  static constexpr std::size_t askSweep = 4096;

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
  std::map<std::string, std::size_t> deriving;       // derivations under way per requester
  std::map<std::string, std::size_t> derivingBlock;  // and per block
  std::unordered_map<std::string, askCount> asked;   // per requester and per block (keys differ)
  std::size_t sweepAt = askSweep;
  std::uint64_t nextID = 0;
  signal finished;
  std::once_flag stopOnce;
  std::vector<std::jthread> threads;
  std::size_t running = 0;  // workers that have not ended

  static std::string blockKey(const std::string& requester) { return "block " + addressBlock(requester); }

  std::size_t pendingOf(const std::string& requester) const {
    const auto q = queues.find(requester);
    const auto d = deriving.find(requester);
    return (q == queues.end() ? 0 : q->second.size()) + (d == deriving.end() ? 0 : d->second);
  }

  double askedLately(const std::string& key, timePoint now) const {
    const auto a = asked.find(key);
    if (a == asked.end()) return 0;
    const auto age = now - a->second.since;
    if (age >= 2 * askWindow) return 0;
    if (age >= askWindow) {
      // The current minute has become the previous one.
      const double left = 1.0 - std::chrono::duration<double>(age - askWindow) / askWindow;
      return static_cast<double>(a->second.current) * left;
    }
    const double left = 1.0 - std::chrono::duration<double>(age) / askWindow;
    return static_cast<double>(a->second.current) + static_cast<double>(a->second.previous) * left;
  }

  void countAsk(const std::string& key, timePoint now) {
    askCount& a = asked[key];
    const auto age = now - a.since;
    if (a.current + a.previous == 0 || age >= 2 * askWindow) {
      a = askCount{now, 0, 0};
    } else if (age >= askWindow) {
      a = askCount{a.since + askWindow, 0, a.current};
    }
    ++a.current;
  }

  void countAsked(const std::string& requester, timePoint now) {
    // Counts that have run out are swept whenever the table has doubled
    // since the last sweep: amortised constant work per request.
    if (asked.size() >= sweepAt) {
      std::erase_if(asked, [&](const auto& a) { return now - a.second.since >= 2 * askWindow; });
      sweepAt = std::max(askSweep, 2 * asked.size());
    }
    countAsk(requester, now);
    countAsk(blockKey(requester), now);
  }

  rank rankOf(const std::string& requester, timePoint now) const {
    return rank{askedLately(blockKey(requester), now), askedLately(requester, now)};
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

  // The busiest requester with a queued request, when it is busier than
  // `mine`: the one whose place a quieter requester takes in a full queue.
  const std::string* busierThan(const rank& mine, timePoint now) const {
    const std::string* victim = nullptr;
    rank most = mine;
    for (const auto& [who, q] : queues) {
      const rank r = rankOf(who, now);
      if (r > most) {
        most = r;
        victim = &who;
      }
    }
    return victim;
  }

  // With the queue full: the newest request of the busiest requester, when
  // that is busier than `requester`; it leaves the queue.
  std::optional<entry> displaceFor(const std::string& requester, timePoint now) {
    const std::string* victim = busierThan(rankOf(requester, now), now);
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

  // Takes the next request: that of the quietest requester (its block
  // first, then itself), preferring a block with no derivation under way,
  // the first in turn among equals; nullopt once stopping.
  std::optional<std::pair<entry, std::string>> next() {
    std::unique_lock lock(mu);
    work.wait(lock, [&] { return stopping || !turns.empty(); });
    if (stopping) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    const auto keyOf = [&](const std::string& who) {
      const auto d = derivingBlock.find(blockKey(who));
      return std::pair{d != derivingBlock.end() && d->second > 0, rankOf(who, now)};
    };
    auto chosen = turns.begin();
    auto best = keyOf(*chosen);
    for (auto it = std::next(turns.begin()); it != turns.end(); ++it) {
      const auto k = keyOf(*it);
      if (k < best) {
        best = k;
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
    ++derivingBlock[blockKey(requester)];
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
        if (auto d = derivingBlock.find(blockKey(requester)); d != derivingBlock.end() && --d->second == 0)
          derivingBlock.erase(d);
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
  const auto now = std::chrono::steady_clock::now();
  // Every request counts towards how busy its requester and block are,
  // refused or not: a flood ranks itself behind everyone else.
  s_->countAsked(requester, now);
  if (s_->pendingOf(requester) >= s_->limits.perRequester) return fail(passwordQueueFull());
  std::optional<state::entry> displaced;
  if (s_->total >= s_->limits.total) {
    displaced = s_->displaceFor(requester, now);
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
  // A full queue still takes a requester quieter than a queued one (counted
  // as it will be once it asks).
  const auto now = std::chrono::steady_clock::now();
  state::rank mine = s_->rankOf(requester, now);
  mine.block += 1;
  mine.address += 1;
  return s_->busierThan(mine, now) == nullptr;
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
