#include "npc_rules/respawn.hpp"

#include "database/corpse_rows.hpp"
#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "mission_rules/mission_world.hpp"
#include "missions/accepted_mission.hpp"
#include "npc/npc_types.hpp"
#include "npc_rules/npc_outcome.hpp"
#include "npc_rules/npc_ticks.hpp"
#include "session/interest.hpp"
#include "task/log.hpp"
#include "world/character_stats.hpp"
#include "world/combat_outbox.hpp"
#include "world/npc_restore.hpp"
#include "world/npc_state.hpp"
#include "world/world_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace qv {

namespace {

// An NPC without a combat profile whose group has a loot table comes back
// after this long.
constexpr auto lootNPCRespawnDelay = std::chrono::seconds(100);

// The new NPC built from the dead one: its identity, looks, level and group,
// standing where it died (a mobile one at its home, roaming as before), at
// full health, with nothing else of the dead one.
std::shared_ptr<character> respawnedNPC(const server& zone, const character& dead, std::uint32_t id) {
  const gameContent& content = gameTables(zone);
  auto fresh = std::make_shared<character>();
  fresh->id = id;
  fresh->name = dead.name;
  fresh->playfield = dead.playfield;
  fresh->position = dead.position;
  fresh->appearance = dead.appearance;
  fresh->monsterData = dead.monsterData;
  fresh->level = dead.level;
  fresh->npcDefinitionID = dead.npcDefinitionID;
  auto group = content.NPCGroups.find(dead.npcDefinitionID);
  fresh->rotation = npcSpawnRotation(group == content.NPCGroups.end() ? nullptr : group->second);
  fresh->npc = true;
  if (const NPCCombatProfile* p = npcCombatProfile(content, fresh->npcDefinitionID, fresh->monsterData, fresh->level))
    fresh->combatProfile = std::shared_ptr<const NPCCombatProfile>(std::shared_ptr<const NPCCombatProfile>(), p);
  equipNPCOutfit(content, *fresh);
  fresh->health = maximumHealth(*zone.statTables, *fresh);
  if (dead.motion) {
    const vec3 home = dead.motion->home;
    fresh->position = home;
    fresh->motion = box<npcMotion>::of(npcMotion{.roaming = dead.motion->roaming, .home = home});
  }
  return fresh;
}

}  // namespace

error npcRespawnWrite::persist(transaction& tx) {
  if (source.Present) {
    if (error err = writeNPCState(tx, source, sourceContributors ? &*sourceContributors : nullptr)) return err;
  } else if (error err = deleteNPCCharacterRow(tx, source.Character.Profile.ID)) {
    return err;
  }
  return writeNPCState(tx, state, contributors ? &*contributors : nullptr);
}

std::uint32_t missionOfWorld(const server& zone, std::uint32_t playfield) {
  // A look-up the directory cannot answer counts as no mission world.
  const auto mission = worldMission(zone, playfield);
  return mission && *mission ? (*mission)->id : 0;
}

wallTime npcRespawnAt(const server& zone, const character& npc, wallTime now) {
  if (missionOfWorld(zone, npc.playfield) != 0) return {};
  if (npc.combatProfile) {
    if (npc.combatProfile->RespawnSeconds == 0) return {};
    return now + std::chrono::seconds(npc.combatProfile->RespawnSeconds);
  }
  if (gameTables(zone).lootTable(npc.npcDefinitionID)) return now + lootNPCRespawnDelay;
  return {};
}

error saveNPCRespawn(server& zone, character& dead, character& fresh, wallTime now) {
  auto held = zone.characters.find(dead.id);
  const bool present = held != zone.characters.end() && held->second;
  auto write = std::make_shared<npcRespawnWrite>();
  write->source = worldState(zone, dead, present, {});
  write->state = worldState(zone, fresh, true, {});
  if (!dead.damageContributors.empty()) write->sourceContributors = dead.damageContributors;
  if (!fresh.damageContributors.empty()) write->contributors = fresh.damageContributors;
  if (error err = commitWrite(zone, *write)) return err;
  if (present) {
    rememberNPCOutcome(zone, dead, now, write->source);
  } else if (zone.savedNPCs) {
    zone.savedNPCs->erase(dead.id);
  }
  rememberNPCOutcome(zone, fresh, now, write->state);
  return {};
}

void advanceNPCRespawns(server& zone, wallTime now, actionSlice part) {
  std::vector<npcRespawn> taken = std::exchange(zone.npcRespawns, {});
  bool respawned = false;
  for (npcRespawn& entry : taken) {
    if (!entry.npc) continue;
    if (now < entry.at) {
      zone.npcRespawns.push_back(std::move(entry));
      continue;
    }
    if (!zone.identities) {
      logf("Respawn: {}", "the world has no NPC identities");
      zone.npcRespawns.push_back(std::move(entry));
      continue;
    }
    auto id = reserveNPC(*zone.identities, zone.nextNPC);
    if (!id) {
      logf("Respawn: {}", id.error().message());
      zone.npcRespawns.push_back(std::move(entry));
      continue;
    }
    const std::shared_ptr<character> dead = entry.npc;
    std::shared_ptr<character> fresh = respawnedNPC(zone, *dead, *id);
    if (error err = saveNPCRespawn(zone, *dead, *fresh, now)) {
      logf("Respawn: {}", err.message());
      zone.npcRespawns.push_back(std::move(entry));
      continue;
    }
    zone.nextNPC = std::max(zone.nextNPC, *id + 1);
    if (fresh->motion) {
      std::vector<std::shared_ptr<character>>& mobile = zone.mobileNPCs[fresh->playfield];
      auto place = std::find(mobile.begin(), mobile.end(), dead);
      if (place != mobile.end()) *place = fresh;
      else mobile.push_back(fresh);
    }
    addNPC(zone, fresh);
    respawned = true;
  }
  combatOutbox outbox;
  // While the step runs in parts, each part's pass of the NPC step shows the
  // respawns to its clients within the period: the whole zone is not judged
  // again here.
  if (respawned && part.isWhole()) {
    // The clients the NPC step refreshes, through the same pass: one that
    // stayed put since is judged only on what changed (the respawns, mostly),
    // not on its whole view; the answer is the same.
    std::vector<std::shared_ptr<worldClient>> viewers;
    for (const auto& [clientID, client] : zone.clients) {
      if (client && client->ready && !client->loading) viewers.push_back(client);
    }
    auto views = updateNPCInterests(zone, viewers, now);
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      for (auto& packet : views[i]) queuePacket(outbox, viewers[i], sharePacket(std::move(packet)));
    }
  }
  sendCombatUpdates(zone, outbox, "Respawn");
}

}  // namespace qv
