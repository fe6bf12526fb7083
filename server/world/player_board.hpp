#pragma once
// The live player list, published by the zones: each zone puts up the list of
// its players when they come, go or move, and readers (the status page) take
// the merged list without asking any zone. Readers on any thread; each zone
// publishes from its own task.
#include "gamedata/types.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

struct server;
class zoneRuntime;

// One player as the list shows it.
struct listedPlayer {
  std::uint32_t id = 0;
  std::string name;
  std::string title;
  std::uint32_t playfield = 0;
  vec3 position{};
  quaternion rotation{};
  bool connected = false;
  bool operator==(const listedPlayer&) const = default;
};

// The merged list of every zone, sorted by id. `version` changes with every
// publication that changed anything; `membership` only when a player came,
// went, connected or disconnected.
struct playerListSnapshot {
  std::uint64_t version = 0;
  std::uint64_t membership = 0;
  std::shared_ptr<const std::vector<listedPlayer>> players;
};

class playerBoard {
 public:
  // Replaces what `zone` published before (nothing changes when equal). A
  // zone's list is in id order.
  void publish(const void* zone, std::vector<listedPlayer> players);
  // Changes only the named entries of `zone`'s list: each of `present` takes
  // the place of the entry with its id (or goes in at its place in id order),
  // each id of `gone` is taken out. Counts as `publish` of the resulting list.
  void change(const void* zone, std::vector<listedPlayer> present, const std::vector<std::uint32_t>& gone);
  // Takes `zone`'s list down (a zone that stopped).
  void withdraw(const void* zone);
  playerListSnapshot read() const;

 private:
  mutable std::mutex mu_;
  std::map<const void*, std::vector<listedPlayer>> zones_;
  std::uint64_t version_ = 1;
  std::uint64_t membership_ = 1;
  mutable std::uint64_t mergedVersion_ = 0;
  mutable std::shared_ptr<const std::vector<listedPlayer>> merged_;
};

// Publishes the zone's players on its world's board (nothing outside a world runtime).
void publishPlayerList(const zoneRuntime& rt, const server& zone);
// Publishes only the entries of `ids` (a player no longer of the zone leaves
// its list): what a coming, going or changed player needs at once, without
// the walk over every character of the zone.
void publishPlayerChanges(const zoneRuntime& rt, const server& zone, std::vector<std::uint32_t> ids);

}  // namespace qv
