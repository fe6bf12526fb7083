#pragma once
// Casting nano programs on the zone task: the pending cast of a client, the
// cast formulas (cost, range, delay), the requirement and target rules, the
// client's cast and abort requests, the abort with its refund, and the
// completion of ready casts in the zone's nano step.
#include "gamedata/types.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace qv {

// A client's cast in progress (`worldClient::nanoCast`).
struct pendingNanoCast {
  std::uint32_t program = 0;
  std::uint32_t target = 0;   // the caster itself for self-cast programs
  wallTime readyAt{};         // completes in the first nano step after this
  wallTime weaponResumeAt{};  // end of the weapon pause the cast added
  bool cancelled = false;     // aborted, its refund not yet done
};

// The kinds of program the zone can cast. The heal, payment, pet and shell
// kinds answer through the rules of their own subsystems.
const ItemFunction* hostileHitNano(const server& zone, std::uint32_t program, bool periodic);
const ItemFunction* controlNano(const server& zone, std::uint32_t program);
const ItemFunction* healingHitNano(const server& zone, std::uint32_t program, bool periodic);
bool delayedHealthPaymentNano(const server& zone, std::uint32_t program);
bool petSummonNano(const server& zone, std::uint32_t program);
bool engineerShellNano(const server& zone, std::uint32_t program);

// The nano points a cast of `program` costs the character.
std::int32_t nanoCost(const server& zone, const character& c, std::uint32_t program);
// The cast range in metres (at most 40; no lower bound).
std::int32_t nanoRange(const server& zone, const character& c, std::uint32_t program);
// How long the cast takes; may be zero or negative.
nanoseconds nanoCastDelay(const server& zone, const character& c, std::uint32_t program);
// Whether the program is of a castable kind and its use requirements hold
// for the caster (and the target, where a list names it).
bool nanoRequirementsMet(const server& zone, const character& caster, std::uint32_t program, const character* target);
// Whether `target` may receive the program from the caster at `now`: kind,
// side, visibility, range and sight.
bool nanoTarget(const server& zone, const character& caster, const character* target, const worldClient& client,
                std::uint32_t program, wallTime now);

// Cancels the client's pending nano cast, if any: the reservation is
// refunded and the unused weapon pause given back; a failed refund keeps the
// cast, cancelled, for a retry in a second.
void abortNano(server& zone, worldClient& client, wallTime now, combatOutbox& outbox);

// Completes or aborts every pending cast of `part`'s clients whose time has
// come, each after its target's nano stages were brought up to now.
void advanceNanoCasts(server& zone, wallTime now, combatOutbox& outbox, actionSlice part = {});

// The messages that show a character's running nano effects as they stand at
// `now`.
gameMessages activeNanoPackets(const character& c, wallTime now);

}  // namespace qv
