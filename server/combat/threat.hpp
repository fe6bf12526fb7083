#pragma once
// Which character an NPC fights (the available one that caused it the most
// threat and sees it), who can take part in combat at all, and how a
// simulated NPC's health recovers. Zone task only.
#include "task/clock.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace qv {

// Notes that the NPC's threat table may hold entries; called by whatever
// enters one (on the live character or on the copy that replaces it).
void noteThreat(server& zone, const character& npc);

bool combatParticipantAvailable(const server& zone, const character* c, wallTime now);
// Starts, switches or stops the NPC's attack; switching keeps the attack timer.
void selectNPCTarget(server& zone, character& npc, wallTime now, combatOutbox& outbox);
// One regeneration per 2 s of each simulated, living NPC of `part`.
void advanceNPCRegeneration(server& zone, wallTime now, combatOutbox& outbox, actionSlice part = {});

// The health snapshot message of the character.
std::vector<std::uint8_t> healthSnapshotPacket(const character& c);
// The health snapshot to everyone who sees the character.
void queueHealthSnapshot(server& zone, combatOutbox& outbox, const character& c);
// The same, only while the character is out of combat.
void queueQuietHealth(server& zone, combatOutbox& outbox, const character& c);
// The ids the zone's fighters attack, sorted: taken once for a step that
// tells many characters' quiet health.
std::vector<std::uint32_t> attackedNow(const server& zone);
// `queueQuietHealth` with `attacked` as `attackedNow` gave it, while no fight
// changed since.
void queueQuietHealth(server& zone, combatOutbox& outbox, const character& c, std::span<const std::uint32_t> attacked);

}  // namespace qv
