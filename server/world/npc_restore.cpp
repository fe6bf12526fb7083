/*
 * Rebuilds a zone's NPCs from their stored rows and keeps the tables that hold them in step.
 * `restoreNPCs` reads the NPC rows first and the damage contributors second, since the latter are
 * attached by id to records already rebuilt. `addNPC` and `removeNPC` change the character table,
 * the cell index and the world's route together, with `indexNPC` doing the filing. `restoreNPCs`
 * also creates `savedNPCs`, and the presence of that map decides which way `checkpointWorld`
 * saves.
 */
#include "world/npc_restore.hpp"

#include "database/npc_write.hpp"
#include "database/world_reads.hpp"
#include "gamedata/load.hpp"
#include "npc/npc_types.hpp"
#include "world/character_record.hpp"
#include "world/npc_state.hpp"
#include "world/simulation_checkpoint.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_runtime.hpp"

#include <string>

namespace qv {

namespace {

// Reads the `npcs` columns of `fields` from column `first` on.
error scanNPCFields(const statement& row, int first, npcState& out) {
  // Columns are matched by position alone: the order in which `fields` visits the state must be
  // the column order of the query.
  int i = first;
  error err;
  fields(out, [&](std::string_view, auto& value) {
    // The visitor cannot stop the walk, so after a failure the remaining fields are passed over
    // and the first error is the one returned.
    if (err) return;
    auto v = row.column<std::remove_reference_t<decltype(value)>>(i++);
    if (!v) err = v.error();
    else value = std::move(*v);
  });
  return err;
}

bool differs(const vec3& a, const vec3& b) {
  // A NaN coordinate compares unequal, so it counts as away from home.
  return !(a[0] == b[0]) || !(a[1] == b[1]) || !(a[2] == b[2]);
}

}  // namespace

namespace {

// Tells the world directory which zone holds `id` (none: forget it) and waits
// until it has taken that in; nothing while the zone runs detached.
void announceOwnership(server& s, std::uint32_t id, bool held) {
  if (!s.world || !s.zone) return;
  // A null zone is the message to forget the id.
  worldOwnership own{.id = id, .zone = held ? s.zone->shared_from_this() : nullptr, .done = {}};
  // Taken before `own` is moved into the channel, because the wait below still needs it.
  qv::signal done = own.done;
  // A stopped directory routes nothing any more; there is nothing to wait for.
  if (!s.world->ownership.send(std::move(own))) done.wait();
}

}  // namespace

// Two maps must agree: `npcLocations` gives the cell an id is filed in, `npcCells` the members of
// a cell. The old cell is found through the first, as the record's position may have changed since
// it was filed.
void indexNPC(server& s, const std::shared_ptr<character>& npc) {
  const npcCell cell = npcCellOf(npc->playfield, npc->position);
  auto old = s.npcLocations.find(npc->id);
  if (old != s.npcLocations.end()) {
    auto filed = s.npcCells.find(old->second);
    // The cell alone is not enough to stop here: a new record under the same id must replace the
    // one the index still holds.
    if (old->second == cell && filed != s.npcCells.end()) {
      auto entry = filed->second.find(npc->id);
      if (entry != filed->second.end() && entry->second == npc) return;
    }
    if (filed != s.npcCells.end()) {
      filed->second.erase(npc->id);
      if (filed->second.empty()) s.npcCells.erase(filed);
    }
  }
  s.npcCells[cell][npc->id] = npc;
  s.npcLocations[npc->id] = cell;
}

// Compares addresses, not ids, so a copy carrying the same id files nothing. The lookup also
// yields the shared pointer that the index stores.
void indexNPC(server& s, const character& npc) {
  auto held = s.characters.find(npc.id);
  if (held != s.characters.end() && held->second.get() == &npc) indexNPC(s, held->second);
}

void addNPC(server& s, const std::shared_ptr<character>& npc) {
  s.characters[npc->id] = npc;
  noteTraces(s, *npc);
  indexNPC(s, npc);
  // Comes last: once the route leads here, the record is already in the table and the index.
  announceOwnership(s, npc->id, true);
}

void removeNPC(server& s, std::uint32_t id) {
  if (auto found = s.characters.find(id); found != s.characters.end() && found->second) {
    character& npc = *found->second;
    if (npc.motion && npc.motion->navigation) {
      npc.motion->navigation->cancel.close();
      npc.motion->navigation.reset();
    }
  }
  // Uses the cell the NPC was filed in, not the one its position gives now; the two differ if it
  // moved since.
  if (auto location = s.npcLocations.find(id); location != s.npcLocations.end()) {
    if (auto cell = s.npcCells.find(location->second); cell != s.npcCells.end()) {
      cell->second.erase(id);
      if (cell->second.empty()) s.npcCells.erase(cell);
    }
    s.npcLocations.erase(location);
  }
  // May release the last owner of the record, so the navigation has to be closed before this.
  s.characters.erase(id);
  s.simulatedNPCs.erase(id);
  announceOwnership(s, id, false);
}

void equipNPCOutfit(const gameContent& content, character& npc) {
  auto outfit = content.NPCOutfits.find(npc.npcDefinitionID);
  // Also skips the head mesh step: an NPC without an outfit keeps the head mesh it has, even 0.
  if (outfit == content.NPCOutfits.end() || outfit->second.empty()) return;
  if (!npc.inventory) npc.inventory = box<playerInventory>::of();
  std::vector<ownedItem>& items = npc.inventory->Items;
  items.clear();
  for (const NPCOutfitItem& entry : outfit->second) {
    auto record = content.ItemsByID.find(entry.Template);
    // A template the content does not know still fills its slot, with type 0 and quality 0.
    const Item* item = record == content.ItemsByID.end() ? nullptr : record->second;
    items.push_back(ownedItem{.ID = 0,
                              .Type = item ? item->Kind() : 0,
                              .Template = entry.Template,
                              .Quality = item ? item->Quality.value_or(0) : 0,
                              .Slot = entry.Slot,
                              .Count = 1,
                              .Ammo = 0});
  }
  if (npc.headMesh == 0) {
    auto species = content.MonstersByData.find(npc.monsterData);
    if (species != content.MonstersByData.end() && species->second) {
      auto head = species->second->Stats.find(64);
      if (head != species->second->Stats.end()) npc.headMesh = head->second;
    }
  }
}

error restoreNPCs(server& s) {
  if (!s.db) return databaseClosed();
  const gameContent& content = gameTables(s);
  const wallTime now = s.clock->wallNow();
  // An empty map, not an absent one: a playfield without stored NPCs then still takes the
  // saved-copy path in `checkpointWorld`.
  s.savedNPCs.emplace();
  // Holds absent NPCs too. Those waiting to respawn are not in the character table, yet their
  // contributor rows must find them.
  std::map<std::uint32_t, std::shared_ptr<character>> restored;
  error err = s.db->forEach(
      npcRestoreQuery(),
      [&](const statement& row) -> error {
        auto id = row.column<std::uint32_t>(0);
        if (!id) return id.error();
        npcState state;
        if (error e = scanRecord(row, 1, state.Character)) return e;
        // Column 0 is the id and the character record takes columns 1 to 115, so 116 has to change
        // whenever the record gains or loses a column.
        if (error e = scanNPCFields(row, 116, state)) return e;
        state.Character.Profile.ID = *id;
        auto c = std::make_shared<character>(characterFromRecord(*s.statTables, state.Character));
        c->npc = true;
        c->npcDefinitionID = state.Definition;
        equipNPCOutfit(content, *c);
        // An NPC keeps its stored profession and stats, zeros included.
        c->profession = state.Character.Profile.Profession;
        c->stats = state.Character.Profile.Stats;
        // Looked up from the content by definition, species and level, so it has to follow the
        // assignment of the definition id.
        if (const NPCCombatProfile* p = npcCombatProfile(content, c->npcDefinitionID, c->monsterData, c->level))
          c->combatProfile = std::shared_ptr<const NPCCombatProfile>(std::shared_ptr<const NPCCombatProfile>(), p);
        c->leadingContributor = state.LeadingContributor;
        // The same rule as for a fresh spawn: motion for roamers and fighters, none for the rest.
        if (state.IdleRoaming || c->combatProfile) {
          const motionState& m = state.Motion;
          npcMotion motion{.roaming = state.IdleRoaming,
                           .home = m.Home,
                           .destination = m.Destination,
                           .nextMove = m.NextMove,
                           .moving = m.Moving,
                           .returning = m.Returning};
          if (c->combatProfile && c->health > 0) {
            // A fighter resumes going home from wherever it was stored.
            motion.moving = false;
            c->running = false;
            motion.returning = differs(c->position, m.Home);
          }
          c->motion = box<npcMotion>::of(motion);
        }
        // A living NPC without motion takes its facing from the content when its group has a fixed
        // source, overriding the stored rotation.
        if (!c->motion && c->health > 0 && !state.HasCorpse) {
          auto group = content.NPCGroups.find(c->npcDefinitionID);
          if (group != content.NPCGroups.end() && group->second && group->second->FixedSource)
            c->rotation = npcSpawnRotation(group->second);
        }
        if (state.HasCorpse) {
          const corpseState& k = state.Corpse;
          // The corpse's items come from their placements, attached by the caller.
          c->corpse = box<npcCorpse>::of(npcCorpse{.looter = k.Looter,
                                                   .team = k.Team,
                                                   .items = {},
                                                   .credits = k.Credits,
                                                   .expiresAt = k.ExpiresAt,
                                                   .lootOrder = k.LootOrder});
        }
        // An NPC that is not present joins none of the zone's tables; only the respawn queue below
        // can hold it.
        if (state.Present) {
          addNPC(s, c);
          if (c->motion && c->health > 0) s.mobileNPCs[c->playfield].push_back(c);
          if (c->corpse && c->corpse->expiresAt != wallTime{}) s.corpseExpiry.push_back(c);
        }
        if (state.RespawnAt != wallTime{}) s.npcRespawns.push_back(npcRespawn{c, state.RespawnAt});
        restored[*id] = c;
        // The random part spreads the first saves, so the NPCs of a zone do not all fall due at
        // once.
        const wallTime next = now + npcSaveInterval + s.random->durationBelow(npcSaveSpread);
        (*s.savedNPCs)[*id] = savedNPC{std::move(state), std::nullopt, next};
        return {};
      },
      s.playfield);
  if (err) return err;
  return forEachDamageContributor(*s.db, s.playfield, [&](const statement& row) -> error {
    std::uint32_t npc = 0, damage = 0;
    damageContributor who;
    if (error e = row.scan(npc, who.player, who.team, damage)) return e;
    auto c = restored.find(npc);
    // A contributor row whose NPC was not rebuilt is passed over without an error.
    if (c == restored.end()) return {};
    c->second->damageContributors[who] = damage;
    noteTraces(s, *c->second);
    // The saved copy gets the same damage as the live record; otherwise the first save would see a
    // difference and write the contributors again.
    savedNPC& copy = (*s.savedNPCs)[npc];
    if (!copy.Contributors) copy.Contributors.emplace();
    (*copy.Contributors)[who] = damage;
    return {};
  });
}

error checkpointWorld(server& s, wallTime now, const std::function<error(server&, itemStore&)>& writeItemStore) {
  if (s.savedNPCs) {
    const std::set<std::uint32_t> active = npcIDs(simulationNPCs(s, now));
    itemStore store;
    // A set checkpoint time makes `prepareNPCWrite` look only at NPCs simulated now or last time,
    // and at queued respawns, instead of the whole zone.
    store.checkpointAt = now;
    npcWrite write = prepareNPCWrite(s, active, store);
    if (!write.empty())
      if (error err = commitWrite(s, write)) return err;
    const npcCheckpoint& cp = write.checkpoint;
    // Reached only if the commit succeeded or there was nothing to commit. After a failure the
    // saved copies and `activeNPCs` stay as they were, so the next attempt finds the same
    // differences.
    applyNPCCheckpoint(s, cp.previous, cp.saved, cp.removed);
    // Becomes the previous set of the next checkpoint, which shows who left the simulation in
    // between.
    s.activeNPCs = active;
    return {};
  }
  // No player is being saved here, so the store is built around an empty character and inventory.
  auto store = itemStoreOf(s, character{}, playerInventory{});
  if (!store) return store.error();
  store->checkpointAt = now;
  if (!writeItemStore) return {};
  return writeItemStore(s, *store);
}

}  // namespace qv
