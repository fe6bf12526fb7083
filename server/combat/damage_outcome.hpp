#pragma once
// The stored outcome of a hit, a ranged hit or a nano's effect, written as
// one batch through the database writer before the zone takes the change.
// The caller edits copies, calls one save, and copies them back into the
// zone only when it returned no error. Zone task only; each save waits for
// the writer.
#include "combat/progression.hpp"
#include "combat/combat_skills.hpp"
#include "items/inventory.hpp"
#include "npc_rules/npc_outcome.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <memory>
#include <vector>

namespace qv {

struct damageWrites {
  std::vector<std::shared_ptr<databaseWrite>> writes;
  std::shared_ptr<npcOutcomeWrite> npc;  // null for a player target
  std::shared_ptr<experienceAward> award;
  bool healthWritten = false;  // a living player's health is among the writes
};

// The writes of the edited target's outcome: the NPC outcome, or the player's
// death, or a living player's active nanos (and health when it changed); then
// the kill award.
result<damageWrites> prepareDamageWrite(server& zone, character& target, wallTime now);

// Stores a hit's outcome; answers the kill award to apply (null for none).
result<std::shared_ptr<experienceAward>> saveDamageOutcome(server& zone, character& target, wallTime now);
// Stores a shot: the weapon's new ammunition, and the target's outcome when
// it changed what is stored.
result<std::shared_ptr<experienceAward>> saveRangedHit(server& zone, const ownedItem& weapon, character& target,
                                                       wallTime now);
// Stores a nano's effect: the caster's nano (and health when it changed) and
// the target's outcome.
result<std::shared_ptr<experienceAward>> saveNanoOutcome(server& zone, character& caster, character& target,
                                                         wallTime now);

// Stores a weapon special: the attacker's lock of `skill` until `lockEnd`,
// then the target's outcome, as one batch; on success the lock is the
// attacker's.
result<std::shared_ptr<experienceAward>> saveSpecialAttack(server& zone, character& attacker, character& target,
                                                           std::uint32_t skill, wallTime lockEnd, wallTime now);

// Stores the snake jab: the attacker's nano less its cost, its lock of
// `skill` until `lockEnd`, then the target's outcome, as one batch; on
// success the attacker's nano (live and saved) and lock follow.
result<std::shared_ptr<experienceAward>> saveSnakeJab(server& zone, character& attacker, character& target,
                                                      std::uint32_t nanoCost, std::uint32_t skill, wallTime lockEnd,
                                                      wallTime now);

}  // namespace qv
