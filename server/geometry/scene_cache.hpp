#pragma once
// A map from a resource id to a value loaded once: however many threads ask
// for an id at the same time, its loader runs once and they all get what it
// produced, a value or a failure, for the life of the cache.
#include "task/error.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace qv {

template <typename T>
class sceneCache {
 public:
  using value = result<T>;

  // The entry's value, waiting for a load in progress; null when the id has
  // no entry yet.
  const value* get(std::uint32_t id) const {
    entry* e = find(id);
    return e ? &e->run() : nullptr;
  }

  // Stores a once-only wrapper around `loader` unless the id already has an
  // entry, then answers whichever entry is stored.
  const value& load(std::uint32_t id, std::function<value()> loader) {
    if (entry* e = find(id)) return e->run();
    shard& s = shardOf(id);
    entry* stored;
    {
      std::unique_lock lock(s.mutex);
      auto [it, added] = s.values.try_emplace(id);
      if (added) it->second = std::make_unique<entry>(std::move(loader));
      stored = it->second.get();
    }
    // The loader runs outside the map's lock, so loads of other ids go on.
    return stored->run();
  }

 private:
  struct entry {
    explicit entry(std::function<value()> f) : loader(std::move(f)) {}
    const value& run() {
      std::call_once(once, [this] {
        stored.emplace(loader());
        loader = nullptr;
      });
      return *stored;
    }
    std::once_flag once;
    std::function<value()> loader;
    std::optional<value> stored;
  };
  // The map is split by id so that threads asking for different ids rarely
  // meet on one lock; entries never move or leave, so their values can be
  // handed out by reference.
  struct shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::uint32_t, std::unique_ptr<entry>> values;
  };
  static constexpr std::size_t shardCount = 64;

  shard& shardOf(std::uint32_t id) const { return shards_[(id ^ (id >> 16)) % shardCount]; }
  entry* find(std::uint32_t id) const {
    shard& s = shardOf(id);
    std::shared_lock lock(s.mutex);
    const auto it = s.values.find(id);
    return it == s.values.end() ? nullptr : it->second.get();
  }

  mutable std::array<shard, shardCount> shards_;
};

}  // namespace qv
