#pragma once
// Skill locks: the cool-down of one trained skill of a player after a
// feature used it. Its duration after bonuses, the announcements, its
// stored row, the start-up load and the expiry of the item-effect step.
// Zone task only; every feature that sets a lock checks it itself first
// (a lock is active while now is before its end).
#include "database/database_writer.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/item_store.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <vector>

namespace qv {

// The stored lock of one skill: inserts or moves the player's row.
class skillLockWrite final : public databaseWrite {
 public:
  explicit skillLockWrite(skillLockUpdate lock) : lock(lock) {}
  error persist(transaction& tx) override;
  skillLockUpdate lock;
};

// The lock's duration in whole seconds after the character's bonuses to
// stat 382 (a percentage); may be 0 or negative.
std::int32_t skillLockSeconds(const server& zone, const character& c, std::int32_t base);

// The lock announcement (action 170) and the end of a lock (action 164).
std::vector<std::uint8_t> skillLockPacket(std::uint32_t player, std::uint32_t skill, std::uint32_t seconds);
std::vector<std::uint8_t> skillLockEndPacket(std::uint32_t player, std::uint32_t skill);

// Locks `skill` of the player for `base` seconds (scaled by its bonuses):
// stored first, then remembered and announced to the player's own client
// with the base seconds. A failed write changes nothing.
error lockSkill(server& zone, character& player, std::uint32_t skill, std::int32_t base, wallTime now,
                combatOutbox& outbox);

// Ends the player's locks whose end is not after `now`, each announced to
// its client alone.
void expireSkillLocks(const std::shared_ptr<worldClient>& client, character& player, wallTime now,
                      combatOutbox& outbox);

// Reads every `skill_locks` row and records each lock that ends after now in
// its player's `skillLocks`; expired rows are skipped.
error loadSkillLocks(server& s);

}  // namespace qv
