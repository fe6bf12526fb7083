#pragma once
// The respawn of a killed NPC: when it comes back, and the new NPC (a new id,
// built from the dead one at its home) stored together with the old one.
// Zone task only; the respawn write blocks until the database writer answers.
#include "database/database_writer.hpp"
#include "database/npc_write.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <optional>

namespace qv {

class npcRespawnWrite final : public databaseWrite {
 public:
  error persist(transaction& tx) override;

  npcState source;  // the dead NPC; stored when present, its rows deleted otherwise
  npcState state;   // the new NPC
  std::optional<contributorMap> sourceContributors;
  std::optional<contributorMap> contributors;
};

// The id of the mission whose private world holds `playfield` (`worldMission`),
// or 0.
std::uint32_t missionOfWorld(const server& zone, std::uint32_t playfield);

// When the dead NPC comes back; zero for never.
wallTime npcRespawnAt(const server& zone, const character& npc, wallTime now);

// Stores the dead NPC (or deletes it when its corpse is gone) and the new one
// in one write; once committed the zone's saved copies follow.
error saveNPCRespawn(server& zone, character& dead, character& fresh, wallTime now);

}  // namespace qv
