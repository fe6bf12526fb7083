/*
 * Turns what happened to an NPC into one database write and, once that has committed, into the
 * zone's own memory of it. Preparing copies the state, drops, tally and nanos out of the edited
 * NPC, so persisting works from the write's own fields and the transaction alone. Remembering runs
 * last, since it takes the looter and loot order from the committed state.
 */
#include "npc_rules/npc_outcome.hpp"

#include "database/corpse_rows.hpp"
#include "database/mission_rows.hpp"
#include "database/player_write.hpp"
#include "gamedata/load.hpp"
#include "missions/accepted_mission.hpp"
#include "npc/npc_types.hpp"
#include "npc_rules/corpses.hpp"
#include "npc_rules/respawn.hpp"
#include "teams/team_loot.hpp"
#include "world/item_store.hpp"
#include "world/npc_state.hpp"
#include "world/world_runtime.hpp"

#include <algorithm>
#include <chrono>

namespace qv {

namespace {

constexpr auto firstSaveDelay = std::chrono::seconds(20);

}  // namespace

// The first error ends the write and goes to the caller. A retired pet is only removed; none of
// the later steps run for it.
error npcOutcomeWrite::persist(transaction& tx) {
  const std::uint32_t id = state.Character.Profile.ID;
  if (retirePet) {
    characterRemovalWrite removal(id);
    return removal.persist(tx);
  }
  if (assignLoot) {
    // Has to precede writeNPCState, which stores the same `state` whose Corpse is handed over
    // here.
    if (error err = assignTeamLoot(tx, id, state.Corpse)) return err;
  }
  if (error err = writeNPCState(tx, state, contributors ? &*contributors : nullptr)) return err;
  if (mission != 0) {
    const std::uint32_t level = state.Character.Profile.Level;
    if (error err = markEncounterKilled(tx, id, mission, level))
      return wrapf(err, "mission {} encounter {} death: {}", mission, id, err.message());
    // Marking can return no error without the kill being stored, so the check makes that case fail
    // the whole write too.
    if (error err = checkEncounterKilled(tx, id, mission, level))
      return wrapf(err, "mission {} encounter {} death was not saved: {}", mission, id, err.message());
  }
  if (!drops.empty()) {
    std::vector<corpseDropRow> rows;
    rows.reserve(drops.size());
    for (const ownedItem& d : drops) rows.push_back({d.ID, d.Type, d.Template, d.Quality, d.Count, d.Ammo, d.Slot});
    if (error err = insertCorpseDrops(tx, id, rows)) return err;
    // Taking the maximum needs at least one drop, which the enclosing test ensures. Drops 501, 503
    // and 502 pass on 503.
    if (error err = raiseLastItemID(tx, std::ranges::max(drops, {}, &ownedItem::ID).ID)) return err;
  }
  return writeActiveNanos(tx, id, effects, now);
}

result<std::shared_ptr<npcOutcomeWrite>> prepareNPCOutcome(server& zone, character& npc, wallTime now) {
  auto write = std::make_shared<npcOutcomeWrite>();
  write->state = worldState(zone, npc, true, {});
  write->retirePet = npc.pet && npc.health == 0;
  write->now = now;
  // A dead pet leaves no loot, so it returns before the roll.
  if (write->retirePet) return write;
  auto drops = rollCorpseLoot(zone, npc);
  if (!drops) return fail(drops.error());
  // The roll may have put credits on the corpse.
  write->state = worldState(zone, npc, true, {});
  write->drops = std::move(*drops);
  if (!npc.damageContributors.empty()) write->contributors = npc.damageContributors;
  write->effects = npc.activeNanos;
  if (npc.health == 0) {
    write->state.Motion.Moving = false;
    write->state.Motion.Returning = false;
    write->state.RespawnAt = npcRespawnAt(zone, npc, now);
    // `npc` is the edited character and the zone's entry is the live one. Only while the live one
    // still has health is this the blow that killed; a later outcome of the same corpse assigns no
    // loot and marks no encounter.
    auto live = zone.characters.find(npc.id);
    if (live != zone.characters.end() && live->second && live->second->health > 0) {
      // This outcome is the kill.
      write->assignLoot = static_cast<bool>(npc.corpse);
      write->mission = missionOfWorld(zone, npc.playfield);
    }
  }
  return write;
}

void rememberNPCOutcome(server& zone, character& npc, wallTime now, const npcState& committed) {
  if (npc.pet && npc.health == 0) return;
  if (npc.corpse) {
    npc.corpse->looter = committed.Corpse.Looter;
    npc.corpse->lootOrder = committed.Corpse.LootOrder;
    noteTraces(zone, npc);
  }
  if (!zone.savedNPCs) zone.savedNPCs.emplace();
  auto& saved = *zone.savedNPCs;
  wallTime nextSave = now + firstSaveDelay;
  // An already scheduled save keeps its time. A first hit at 12:00:00 schedules 12:00:20, and
  // another at 12:00:05 leaves that unchanged, so steady fighting cannot keep pushing the save
  // back.
  if (auto previous = saved.find(npc.id); previous != saved.end() && previous->second.NextSave != wallTime{})
    nextSave = previous->second.NextSave;
  std::optional<contributorMap> contributors;
  if (!npc.damageContributors.empty()) contributors = npc.damageContributors;
  saved[npc.id] = savedNPC{committed, std::move(contributors), nextSave};
  if (!npc.corpse) return;
  const gameContent& content = gameTables(zone);
  for (const ownedItem& item : npc.corpse->items) {
    // Items registered by an earlier outcome keep their record and placement.
    if (zone.items.contains(item.ID)) continue;
    zone.items[item.ID] = recordItem(content, item, {});
    itemPlacement placement;
    placement.Corpse = npc.id;
    placement.Slot = item.Slot;
    zone.itemPlacements[item.ID] = placement;
    if (zone.nextItem < item.ID) zone.nextItem = item.ID;
  }
}

}  // namespace qv
