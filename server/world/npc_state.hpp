#pragma once
// Stored NPC state taken from the zone: an NPC's `npcState`, the simulation
// set, and the checkpoint preparation that decides which NPCs are due, which
// rows changed and which stored NPCs are gone. Preparation only reads the
// zone; the zone's saved copies change after the write commits.
#include "database/npc_write.hpp"
#include "world/item_store.hpp"
#include "world/state.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

namespace qv {

// A simulated NPC is stored again 20 s plus a random part below 10 s after its
// last store; the random part spreads a population's saves.
inline constexpr std::chrono::seconds npcSaveInterval{20};
inline constexpr std::chrono::seconds npcSaveSpread{10};
// An NPC near a player stays simulated for 900 s; "near" is 200 units.
inline constexpr std::chrono::seconds npcActiveTime{900};
inline constexpr float npcSimulationRange = 200;

// `worldState` of an NPC: its stored state, present or only waiting to
// respawn at `respawnAt` (zero: none). An NPC at rest is stored at home.
npcState worldState(const server& s, const character& npc, bool present, wallTime respawnAt);

// The grid cell of the NPC index holding a position.
npcCell npcCellOf(std::uint32_t playfield, const vec3& position);

// `simulationNPCs`: refreshes the zone's simulation set at `t` (every NPC
// within range of a ready, loaded player is marked active until t + 900 s;
// expired NPCs and those no longer in the zone leave) and answers it: the
// zone's own set, valid until the zone next changes it.
const std::map<std::uint32_t, std::shared_ptr<character>>& simulationNPCs(server& s, wallTime t);

// The ids of a simulation set.
std::set<std::uint32_t> npcIDs(const std::map<std::uint32_t, std::shared_ptr<character>>& npcs);

// `prepareNPCWrite`: the NPC checkpoint for the active set `active` (NPCs
// simulated now; empty for none). Of the store only checkpointAt, flush and
// removedMission are read. Never fails; changes nothing in the zone.
npcWrite prepareNPCWrite(const server& s, const std::set<std::uint32_t>& active, const itemStore& store);

// `applyNPCCheckpoint`: takes a committed checkpoint's copies into the zone's
// saved NPCs (made empty first if absent). A copy is stored, and a removed NPC
// forgotten, only where the zone still holds what the checkpoint was prepared
// from; otherwise a later write replaced it meanwhile and is kept.
void applyNPCCheckpoint(server& s, const std::map<std::uint32_t, savedNPC>& previous,
                        const std::map<std::uint32_t, savedNPC>& saved, const std::vector<std::uint32_t>& removed);

}  // namespace qv
