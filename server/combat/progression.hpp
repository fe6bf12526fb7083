#pragma once
// Kill experience and levels: what a kill earns its player, written in the
// same transaction as the kill, and applied to the live player once that
// transaction committed. Zone task only.
#include "database/database_writer.hpp"
#include "protocol/message_types.hpp"
#include "gamedata/load.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>

namespace qv {

inline constexpr std::uint16_t maximumLevel = 200;

// What one kill earns a player: its level, progress within that level and
// unspent improvement points afterwards, and the experience gained.
class experienceAward final : public databaseWrite {
 public:
  // Sets level, experience and improvement points of the owner's row.
  error persist(transaction& tx) override;

  std::uint32_t owner = 0;
  std::uint16_t level = 0;
  std::uint32_t experience = 0;
  std::uint32_t improvementPoints = 0;
  std::uint32_t amount = 0;
};

// The experience a character of `level` has below that level (the sum of the
// table's first level - 1 entries).
std::uint64_t experienceBelow(const gameContent& content, std::uint16_t level);

// The award for the kill `victim` (the NPC's prepared state at 0 health);
// none when the kill earns nothing. Fails only when the improvement points
// would leave 32 bits.
result<std::shared_ptr<experienceAward>> prepareKillReward(server& zone, const character& victim, wallTime now);

// Applies a committed award to the live player and tells it and the people
// around what changed.
void applyExperienceAward(server& zone, const experienceAward& award, wallTime now, combatOutbox& outbox);

}  // namespace qv
