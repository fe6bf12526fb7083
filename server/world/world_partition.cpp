/*
 * Splits one loaded server state into zones held in a map by playfield or mission world. `run`
 * goes through the world's tables one by one and asks `zone` for the target, which is created on
 * first request. Characters and mission timers come before the items, because an item's place is
 * found through its holder, its mission or its resource. Items go last and in two passes: the
 * first only finds places and can fail, the second moves the map nodes.
 */
#include "world/world_partition.hpp"

#include "missions/accepted_mission.hpp"
#include "world/npc_population.hpp"

#include <optional>
#include <vector>

namespace qv {

namespace {

// Serves one split: `run` gives away `zones_` at the end, and `records_` and `missionWorlds_` are
// filled along the way, so each call needs a fresh object.
class partitioner {
 public:
  explicit partitioner(server& w) : world_(w) {}

  // Returns the zone of a playfield, making it when the slot is still empty. A new zone starts
  // with the world's clock, weather and id counters, so all zones begin from the same next ids.
  // The reference stays good while further zones are added, since the map holds pointers.
  server& zone(std::uint32_t playfield) {
    auto& slot = zones_[playfield];
    if (!slot) {
      slot = newZone(world_, world_.gameSeconds, world_.clockStarted, world_.weather, world_.weatherUntil);
      slot->nextCharacter = world_.nextCharacter;
      slot->nextNPC = world_.nextNPC;
      slot->nextItem = world_.nextItem;
      slot->populationLoaded = world_.populationLoaded;
      slot->lastNPCUpdate = world_.lastNPCUpdate;
      slot->npcPartUpdates = world_.npcPartUpdates;
      // Gives the zone an empty but present table, because the saved NPC loop in `run` writes
      // through it without testing.
      slot->savedNPCs.emplace();
    }
    return *slot;
  }

  result<worldPartition> run() {
    const server& w = world_;
    if (w.populations) {
      for (const auto& [playfield, population] : w.populations->playfields) zone(playfield);
    }
    // Only makes sure that these zones exist, even with nobody in them. The owner table itself
    // stays in the world, where `itemPlayfield` reads it.
    for (const auto& [id, playfield] : w.npcOwners) zone(playfield);
    for (const auto& [id, c] : w.characters) {
      server& z = zone(c->playfield);
      z.characters[id] = c;
      if (c) noteTraces(z, *c);
      if (w.threatHolders.contains(id)) z.threatHolders.insert(id);
    }
    // A client has no place of its own: it follows the character with the same id, so a client
    // without one fails the split.
    for (const auto& [id, client] : w.clients) {
      const auto owner = w.characters.find(id);
      if (owner == w.characters.end()) return fail(errorf("client {} has no character owner", id));
      server& z = zone(owner->second->playfield);
      z.clients[id] = client;
      if (client) attachViewer(z.viewers, *client);
    }
    for (const auto& [id, c] : w.fighting) zone(c->playfield).fighting[id] = c;
    for (const auto& [playfield, list] : w.mobileNPCs) zone(playfield).mobileNPCs[playfield] = list;
    if (w.savedNPCs) {
      for (const auto& [id, saved] : *w.savedNPCs) {
        (*zone(saved.State.Character.Position.Playfield).savedNPCs)[id] = saved;
      }
    }
    // The live character decides before the saved state: an NPC saved in playfield 10 but now
    // standing in 20 becomes active in 20.
    for (const std::uint32_t id : w.activeNPCs) {
      std::uint32_t playfield = 0;
      if (const auto live = w.characters.find(id); live != w.characters.end()) {
        playfield = live->second->playfield;
      } else if (const auto saved = savedNPC(id)) {
        playfield = saved->State.Character.Position.Playfield;
      } else {
        return fail(errorf("active NPC {} has no live or saved owner", id));
      }
      zone(playfield).activeNPCs.insert(id);
    }
    for (const auto& [id, c] : w.simulatedNPCs) {
      // Only the very character the table holds under that id is simulated.
      const auto live = w.characters.find(id);
      if (live != w.characters.end() && live->second == c) zone(c->playfield).simulatedNPCs[id] = c;
    }
    for (const auto& r : w.npcRespawns) zone(r.npc->playfield).npcRespawns.push_back(r);
    for (const auto& pet : w.petExpiry) zone(pet->playfield).petExpiry.push_back(pet);
    for (const auto& npc : w.corpseExpiry) zone(npc->playfield).corpseExpiry.push_back(npc);
    for (const auto& mission : w.missionExpiry) {
      // Remembered for `itemPlayfield`, which resolves items placed in a mission through this map;
      // a mission without an expiry entry is unknown there.
      missionWorlds_[mission->id] = mission->world;
      zone(mission->world);
    }
    for (const std::uint32_t id : w.depletedResources) {
      const auto playfield = resourcePlayfield(id);
      if (!playfield) return fail(errorf("depleted resource {} has no playfield", id));
      zone(*playfield).depletedResources.insert(id);
    }
    // Every item's place is found before any item moves, so that a failed
    // split leaves the world's item tables as they were.
    std::vector<std::optional<std::uint32_t>> itemZones;
    itemZones.reserve(w.itemPlacements.size());
    records_ = w.items.begin();
    for (const auto& [id, placement] : w.itemPlacements) {
      auto playfield = itemPlayfield(id, placement);
      if (!playfield) return fail(playfield.error());
      // Items without a place get an empty entry too, so that the list keeps one entry per
      // placement and `moveItems` can step through both together.
      itemZones.push_back(*playfield);
    }
    moveItems(itemZones);
    return std::move(zones_);
  }

 private:
  // Inside this class the method hides the type of the same name, hence the `struct` in the return
  // type.
  const struct savedNPC* savedNPC(std::uint32_t id) const {
    if (!world_.savedNPCs) return nullptr;
    const auto it = world_.savedNPCs->find(id);
    return it == world_.savedNPCs->end() ? nullptr : &it->second;
  }

  std::optional<std::uint32_t> resourcePlayfield(std::uint32_t id) const {
    if (!world_.worldResources) return std::nullopt;
    const auto it = world_.worldResources->find(id);
    if (it == world_.worldResources->end()) return std::nullopt;
    return it->second.playfield;
  }

  // The playfield whose zone takes item `id`; none for an item in a bag that
  // lies nowhere.
  result<std::optional<std::uint32_t>> itemPlayfield(std::uint32_t id, const itemPlacement& own) {
    const server& w = world_;
    // The placement that decides the place: the item's own, or that of its bag. Bags resolve one
    // level deep, so a bag lying in another bag is an error.
    const itemPlacement* owning = &own;
    if (own.Backpack != 0) {
      if (!w.items.contains(own.Backpack)) return fail(errorf("item {} has no parent bag {}", id, own.Backpack));
      const auto bag = w.itemPlacements.find(own.Backpack);
      // A bag that lies nowhere takes its contents nowhere.
      if (bag == w.itemPlacements.end()) return std::optional<std::uint32_t>();
      if (bag->second.Backpack != 0) return fail(errorf("item {} has a nested bag", id));
      owning = &bag->second;
    }
    std::uint32_t playfield = 0;
    // The first nonzero field wins: with Player 0, Bank 7 and Corpse 9 the holder is 7. A live
    // character is preferred to the stored NPC owner, since it may have moved.
    if (const std::uint32_t holder = owning->Player ? owning->Player : owning->Bank ? owning->Bank : owning->Corpse) {
      if (const auto live = w.characters.find(holder); live != w.characters.end()) {
        playfield = live->second->playfield;
      } else if (const auto stored = w.npcOwners.find(holder); stored != w.npcOwners.end()) {
        playfield = stored->second;
      } else {
        return fail(errorf("item {} has no character owner {}", id, holder));
      }
    } else if (owning->Mission != 0) {
      const auto mission = missionWorlds_.find(owning->Mission);
      if (mission == missionWorlds_.end()) return fail(errorf("item {} has no mission owner {}", id, owning->Mission));
      playfield = mission->second;
    } else if (owning->Resource != 0) {
      const auto resource = resourcePlayfield(owning->Resource);
      if (!resource) return fail(errorf("item {} has no resource owner {}", id, owning->Resource));
      playfield = *resource;
    } else {
      return fail(errorf("item {} has an empty placement", id));
    }
    if (!hasRecord(id)) return fail(errorf("placed item {} has no record", id));
    return std::optional<std::uint32_t>(playfield);
  }

  // Whether item `id` has a record. Asked in id order (the placements'), so
  // one cursor walks the records instead of a look-up per item.
  bool hasRecord(std::uint32_t id) {
    // With records 3, 5 and 9, asking for 5 stops on 5, and asking for 7 stops on 9 and answers
    // no; 9 is still found afterwards. Asking for a smaller id later would miss it, as the cursor
    // never goes back.
    const auto& items = world_.items;
    while (records_ != items.end() && records_->first < id) ++records_;
    return records_ != items.end() && records_->first == id;
  }

  // Hands the nodes of the world's item tables to the zones (no copy, no
  // allocation). Placements go in id order, so each zone's maps grow at
  // their end.
  void moveItems(const std::vector<std::optional<std::uint32_t>>& itemZones) {
    server& w = world_;
    auto next = itemZones.begin();
    // Records and placements share their ids' order: one cursor over each.
    auto record = w.items.begin();
    for (auto placed = w.itemPlacements.begin(); placed != w.itemPlacements.end(); ++next) {
      // Steps on before the node is taken out, because extracting it invalidates the iterator for
      // walking this map.
      const auto here = placed++;
      // An item without a place keeps its record and placement in the world; `next` still advances
      // in the loop header.
      if (!*next) continue;
      const std::uint32_t id = here->first;
      server& z = zone(**next);
      while (record->first < id) ++record;  // every placed item has a record (checked above)
      // The cursor likewise moves past the record before its node leaves the map.
      z.items.insert(z.items.end(), w.items.extract(record++));
      if (const auto lying = w.worldItems.find(id); lying != w.worldItems.end())
        z.worldItems.insert(z.worldItems.end(), w.worldItems.extract(lying));
      z.itemPlacements.insert(z.itemPlacements.end(), w.itemPlacements.extract(here));
    }
  }

  server& world_;
  worldPartition zones_;
  std::map<std::uint32_t, itemRecord>::const_iterator records_;
  std::map<std::uint32_t, std::uint32_t> missionWorlds_;
};

}  // namespace

result<worldPartition> partitionWorld(server& world) { return partitioner(world).run(); }

}  // namespace qv
