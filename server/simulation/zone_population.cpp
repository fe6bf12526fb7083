/*
 * Moves a playfield's NPCs between the database, the game content and the running zone.
 * preparePopulations runs first and fills the definitions and the id owners that the rest relies
 * on. activatePopulation then picks restoring or spawning by the stored population row, builds the
 * result on a separate state and merges it; hibernate writes a checkpoint and undoes that merge.
 * The two alternate through populationLoaded, while visitDormantNPCs makes the same choice of
 * source but changes nothing.
 */
#include "simulation/zone_population.hpp"

#include "database/sql.hpp"
#include "database/world_reads.hpp"
#include "gamedata/load.hpp"
#include "npc/npc_types.hpp"
#include "world/item_store.hpp"
#include "world/npc_population.hpp"
#include "world/npc_state.hpp"
#include "world/npc_restore.hpp"
#include "simulation/player_load.hpp"
#include "npc_rules/pets.hpp"
#include "world/state.hpp"
#include "simulation/zone_checkpoint.hpp"
#include "world/zone_runtime.hpp"

#include <algorithm>

namespace qv {

error populationWrite::persist(transaction& tx) { return insertPopulationRow(tx, playfield); }

error preparePopulations(server& s) {
  if (error err = loadWorldClock(s)) return err;
  // Definitions already present are kept, so a second call reads only the clock and the owners
  // again.
  if (!s.populations) {
    auto read = readPopulations(gameTables(s));
    if (!read) return read.error();
    s.populations = std::make_shared<const npcPopulationTable>(std::move(*read));
  }
  s.npcOwners.clear();
  for (const auto& [playfield, population] : s.populations->playfields) {
    // With nextNPC at 5000 and populations ending at 4000 and 7000, the result is 7000.
    s.nextNPC = std::max(s.nextNPC, population.end);
    forEachSpawnPosition(population,
                         [&, pf = playfield](std::uint32_t id, const NPCGroup& group, std::size_t, const vec3&) {
                           if (group.StaticMesh == 0) s.npcOwners[id] = pf;
                         });
  }
  // Raised to the end of every population, never lowered: ids of a population
  // not stored yet must not be handed out to anything else.
  if (error err = raiseLastNPCID(*s.db, s.nextNPC)) return err;
  // Stored NPCs may have moved on to other playfields.
  return forEachStoredNPCPlayfield(*s.db, [&](const statement& row) {
    // Runs after the content's owners are entered, so the stored playfield wins: an NPC spawned in
    // 100 and stored in 200 ends up owned by 200.
    s.npcOwners[static_cast<std::uint32_t>(row.int64(0))] = static_cast<std::uint32_t>(row.int64(1));
    return error{};
  });
}

result<bool> populationSaved(const server& zone) { return populationStored(*zone.db, zone.playfield); }

namespace {

// Spawns a never-stored population into `fresh` and stores it, with the
// playfield's population row, in one transaction.
error spawnAndStore(server& fresh) {
  const auto& definitions = fresh.populations->playfields;
  // A playfield without definitions spawns nothing but still gets its population row, so the next
  // wake-up takes the restore path.
  if (const auto found = definitions.find(fresh.playfield); found != definitions.end()) {
    std::vector<std::shared_ptr<character>> npcs = spawns(fresh, found->second);
    placeFallbackNPCs(fresh, npcs);
    for (const auto& npc : npcs) {
      addNPC(fresh, npc);
      if (npc->motion) fresh.mobileNPCs[npc->playfield].push_back(npc);
    }
  }
  itemStore store;
  store.flush = true;
  auto npcs = std::make_shared<npcWrite>(prepareNPCWrite(fresh, {}, store));
  // The row and the NPCs must be committed together. A row without its NPCs would make the next
  // wake-up restore an empty zone instead of spawning.
  databaseBatch batch({npcs, std::make_shared<populationWrite>(fresh.playfield)});
  if (error err = fresh.databaseWriter.commit(batch)) return err;
  const npcCheckpoint& written = npcs->checkpoint;
  applyNPCCheckpoint(fresh, written.previous, written.saved, written.removed);
  return {};
}

// Puts the zone's corpse items back on the restored corpses, in slot order.
error attachCorpseItems(const server& zone, server& fresh) {
  // Placements and item records come from the live zone, the corpses from the fresh state. A
  // placement whose corpse is missing there fails the whole wake-up.
  for (const auto& [item, placement] : zone.itemPlacements) {
    if (placement.Corpse == 0) continue;
    const auto found = fresh.characters.find(placement.Corpse);
    if (found == fresh.characters.end() || !found->second->corpse) {
      return errorf("item {} has no restored corpse {}", item, placement.Corpse);
    }
    // An item without a record keeps default values but still takes its id and slot from the
    // placement.
    itemRecord record;
    if (const auto r = zone.items.find(item); r != zone.items.end()) record = r->second;
    found->second->corpse->items.push_back(
        ownedItem{item, record.Type, record.Template, record.Quality, placement.Slot, record.Count, record.Ammo});
  }
  for (const auto& [id, c] : fresh.characters) {
    if (!c->corpse) continue;
    // Slots 3, 1, 2 become 1, 2, 3; items sharing a slot keep the order they were added in.
    std::ranges::stable_sort(c->corpse->items, {}, &ownedItem::Slot);
  }
  return {};
}

}  // namespace

error activatePopulation(server& zone) {
  if (!zone.populations || zone.populationLoaded) return {};
  const result<bool> saved = populationSaved(zone);
  // A failed lookup must not count as "never stored", or the population would be spawned a second
  // time over its stored NPCs.
  if (!saved) return saved.error();
  // Everything is built on a fresh state; the zone changes only in the merge.
  std::unique_ptr<server> fresh = emptyZone(zone);
  // Set before either branch, because spawnAndStore looks up the definitions and writes the
  // population row by this playfield.
  fresh->playfield = zone.playfield;
  if (*saved) {
    if (error err = restoreNPCs(*fresh)) return err;
    // The nano rules sit above the zone state; they come with the zone's steps.
    const zoneSteps* steps = zone.zone ? zone.zone->steps.get() : nullptr;
    if (steps && steps->restoreNPCNanos) {
      if (error err = steps->restoreNPCNanos(*fresh)) return err;
    }
    if (error err = loadPets(*fresh)) return err;
  } else if (error err = spawnAndStore(*fresh)) {
    return err;
  }
  if (error err = attachCorpseItems(zone, *fresh)) return err;

  // No step from here on returns an error, which keeps the merge whole. Characters already in the
  // zone stay unless a loaded one has the same id.
  for (auto& [id, c] : fresh->characters) {
    zone.characters.insert_or_assign(id, c);
    if (c) noteTraces(zone, *c);
  }
  zone.savedNPCs = std::move(fresh->savedNPCs);
  zone.mobileNPCs = std::move(fresh->mobileNPCs);
  zone.npcCells = std::move(fresh->npcCells);
  zone.npcLocations = std::move(fresh->npcLocations);
  zone.npcRespawns = std::move(fresh->npcRespawns);
  zone.corpseExpiry = std::move(fresh->corpseExpiry);
  zone.petExpiry = std::move(fresh->petExpiry);
  zone.activeNPCs.clear();
  zone.simulatedNPCs.clear();
  zone.navigationStopped = false;
  zone.lastNPCUpdate = wallTime{};
  zone.npcPartUpdates = {};
  zone.populationLoaded = true;
  return {};
}

result<bool> hibernate(zoneRuntime& rt, server& zone, wallTime tick) {
  if (!zone.populations || !zone.populationLoaded || !zone.clients.empty()) return false;
  // At 299 s since lastOccupied the zone stays awake, at exactly 300 s it may sleep. Pets still
  // listed for expiry also hold it awake.
  if (tick - rt.lastOccupied < hibernationDelay || rt.checkpointDone || !zone.petExpiry.empty()) return false;
  // Running effects on an NPC must keep ticking.
  for (const auto& [id, c] : zone.characters) {
    if (c->npc && !c->activeNanos.empty()) return false;
  }
  // Must succeed before anything is dropped: on an error the NPCs are still in memory and the zone
  // stays loaded.
  if (error err = finalCheckpoint(rt, zone, tick)) return fail(err);
  if (rt.steps && rt.steps->stopNavigation) rt.steps->stopNavigation(zone);
  // Only entries with NPC state go; other characters stay in the map. The containers cleared below
  // would otherwise keep entries for NPCs that are gone.
  std::erase_if(zone.characters, [](const auto& entry) { return entry.second->npc; });
  zone.savedNPCs.reset();
  zone.activeNPCs.clear();
  zone.npcCells.clear();
  zone.npcLocations.clear();
  zone.simulatedNPCs.clear();
  zone.nearness.reset();
  zone.npcInterest.reset();
  zone.npcPartInterest = {};
  zone.mobileNPCs = {};
  zone.npcRespawns.clear();
  zone.corpseExpiry.clear();
  zone.petExpiry.clear();
  zone.fighting.clear();
  rt.incomingAttacks.clear();
  // Lowering the flag lets the next activatePopulation load again instead of returning at once.
  zone.populationLoaded = false;
  return true;
}

error visitDormantNPCs(const server& zone, const dormantNPCVisit& visit) {
  const result<bool> saved = populationSaved(zone);
  if (!saved) return saved.error();
  if (*saved) {
    return forEachPresentNPC(*zone.db, zone.playfield, [&](const statement& row) {
      const vec3 at{static_cast<float>(row.real(2)), static_cast<float>(row.real(3)), static_cast<float>(row.real(4))};
      visit(static_cast<std::uint32_t>(row.int64(0)), row.text(1), row.int64(5) != 0, at);
      return error{};
    });
  }
  if (!zone.populations) return {};
  const auto found = zone.populations->playfields.find(zone.playfield);
  if (found == zone.populations->playfields.end()) return {};
  forEachSpawnPosition(found->second, [&](std::uint32_t id, const NPCGroup& group, std::size_t, const vec3& at) {
    // Unspawned NPCs have no stored state, so they are reported alive at their spawn position.
    // Groups with a static mesh are left out, as they are among the id owners.
    if (group.StaticMesh == 0) visit(id, group.Name, true, at);
  });
  return {};
}

// Leaves the other members untouched. Of those, stopNavigation and restoreNPCNanos are tested
// before use above, so a zone can wake and sleep without them.
void addPopulationSteps(zoneSteps& steps) {
  steps.activatePopulation = [](server& zone) { return activatePopulation(zone); };
  steps.hibernate = [](zoneRuntime& rt, server& zone, wallTime tick) { return hibernate(rt, zone, tick); };
  steps.startCheckpoint = [](zoneRuntime& rt, server& zone, wallTime tick) { startCheckpoint(rt, zone, tick); };
  steps.finishCheckpoint = [](zoneRuntime& rt, server& zone, error answer) {
    finishCheckpoint(rt, zone, std::move(answer));
  };
  steps.finalCheckpoint = [](zoneRuntime& rt, server& zone, wallTime now) { return finalCheckpoint(rt, zone, now); };
}

}  // namespace qv
