#pragma once
// A map from a resource id to a value loaded once: however many threads ask
// for an id at the same time, its loader runs once and they all get what it
// produced, a value or a failure, for the life of the cache.
#include "task/error.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace qv {

template <typename T>
class sceneCache {
 public:
  using value = result<T>;

  sceneCache() = default;
  // Entries made up front for the ids expected to be asked for (the records
  // of the resource database): found without taking any lock, so threads
  // querying the same resources do not meet on one. Their values are still
  // loaded on first use.
  explicit sceneCache(const std::vector<std::uint32_t>& known) {
    fixed_.reserve(known.size());
    for (std::uint32_t id : known) fixed_.try_emplace(id);
  }

  // The entry's value once it has been loaded; null while the id has no
  // entry or its load has not ended.
  const value* get(std::uint32_t id) const {
    const entry* e = find(id);
    return e && e->done.load(std::memory_order_acquire) ? &*e->stored : nullptr;
  }

  // Runs `loader` for an id that has no value yet, exactly once: later and
  // concurrent callers of the id wait for that load and answer its outcome.
  const value& load(std::uint32_t id, const std::function<value()>& loader) {
    if (entry* e = find(id)) return e->run(loader);
    shard& s = shardOf(id);
    entry* stored;
    {
      std::unique_lock lock(s.mutex);
      stored = &s.values.try_emplace(id).first->second;
    }
    // The loader runs outside the map's lock, so loads of other ids go on.
    return stored->run(loader);
  }

 private:
  struct entry {
    const value& run(const std::function<value()>& loader) {
      std::call_once(once, [&] {
        stored.emplace(loader());
        done.store(true, std::memory_order_release);
      });
      return *stored;
    }
    std::once_flag once;
    std::optional<value> stored;
    std::atomic<bool> done{false};
  };
  // Ids not known up front: a map split by id so that threads asking for
  // different ids rarely meet on one lock. Entries never move or leave, so
  // their values can be handed out by reference.
  struct shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::uint32_t, entry> values;
  };
  static constexpr std::size_t shardCount = 64;

  shard& shardOf(std::uint32_t id) const { return shards_[(id ^ (id >> 16)) % shardCount]; }
  entry* find(std::uint32_t id) const {
    if (const auto it = fixed_.find(id); it != fixed_.end()) return &it->second;
    shard& s = shardOf(id);
    std::shared_lock lock(s.mutex);
    const auto it = s.values.find(id);
    return it == s.values.end() ? nullptr : &it->second;
  }

  mutable std::unordered_map<std::uint32_t, entry> fixed_;  // never changes after construction
  mutable std::array<shard, shardCount> shards_;
};

}  // namespace qv
