#pragma once
// The running nano effects of characters on the zone task: the messages that
// list them, the removal of one effect (stored first, installed after), the
// notifications after a change of health, nano or maxima, the freezing of a
// leaving player's effects, the player's request to cancel an effect and the
// expiry of timed effects in the zone's nano step.
#include "database/database_writer.hpp"
#include "gamedata/types.hpp"
#include "stats/active_nano.hpp"
#include "stats/nano_records.hpp"
#include "stats/stats.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qv {

// Program 157490's presence sets a feature bit of its carrier (stat 224).
inline constexpr std::uint32_t featureNanoProgram = 157490;

// Whether a use requirement can be evaluated: the requirement test asked of
// an empty character with these stat tables.
requirementEvaluable nanoRequirementEvaluable(const statContent& t);
// Whether the program is a plain stat buff (the buff recogniser on the
// zone's content).
bool statBuffNano(const server& zone, std::uint32_t program);
// 8 plus the item bonuses of stat 181.
std::uint32_t maximumNCU(const server& zone, const character& c);
// The stacking and NCU rule for adding `program` to the character.
bool acceptsNano(const server& zone, const character& c, std::uint32_t program);

// One character action 177 per effect with time left at `now`, in list
// order; the time in hundredths of a second, rounded up.
gameMessages activeNanoPackets(const character& c, wallTime now);

// The deferred write of a player's effects (the checkpoint's per-character
// effect group already holds the name activeNanosWrite) as of `now`, with its health and
// nano when `updateVitals`.
class playerNanosWrite final : public databaseWrite {
 public:
  error persist(transaction& tx) override;
  std::uint32_t player = 0;
  std::uint32_t health = 0;
  std::uint32_t nano = 0;
  std::vector<activeNano> effects;
  wallTime now{};
  bool updateVitals = false;
};

// Stores the character's effects: an NPC's whole stored state, a player's
// effects (and vitals when they differ from the saved ones). On success a
// player's saved vitals follow.
error saveActiveNanos(server& zone, character& c, wallTime now);

// Removes effect `index` from the character: built on a copy (a player's
// health and nano clamped to the new maxima, a root that ended freed),
// stored, then installed; queues the end of the effect and what changed.
// A failed save changes nothing and queues nothing.
error removeNano(server& zone, character& c, std::size_t index, wallTime now, combatOutbox& outbox);

// What the clients must see after the character's effects, health, nano or
// maxima changed from `before`; the form without `now` takes the zone's
// current time.
void finishResourceChange(server& zone, character& c, wallTime now, const character& before, combatOutbox& outbox);
void finishResourceChange(server& zone, character& c, const character& before, combatOutbox& outbox);

// Freezes the effects of a leaving player and stores them; the frozen values
// stay in memory even when the store fails.
error pauseActiveNanos(server& zone, character& c, wallTime now);

// Removes the effects that ran out (those with ticks left are the periodic
// step's), last first; an NPC outside the players' active window keeps them.
// A failed removal is logged and retried at the next step.
void advanceNanoBuffs(server& zone, wallTime now, std::span<const std::shared_ptr<character>> characters,
                      combatOutbox& outbox);

// Queues a changed maximum health (stat 1) for every ready client that sees
// the character on its playfield, a changed maximum nano (stat 221) for the
// character itself.
void queueResourceMaximum(server& zone, combatOutbox& outbox, const character& c, std::uint32_t stat,
                          std::uint32_t value);

// Brings the nano stages of the character `id` (its due ticks, then the
// expiry of what ran out) up to `now` when its own part of the step is not
// among `part`'s, as the whole step would have before a completion or a swing
// touches it. What it applies is no longer due when its own part runs.
void advanceNanosOf(server& zone, std::uint32_t id, wallTime now, actionSlice part, combatOutbox& outbox);

// The zone's nano step over the characters of `part` with effects, then the
// casts of its clients; the pets' expiry with the period's first part.
void advanceNanos(server& zone, wallTime now, actionSlice part = {});

}  // namespace qv
