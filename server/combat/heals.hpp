#pragma once
// Heals on the zone task: the recognisers of heal programs and of the
// health-payment family on the zone's content, the completion of a payment
// cast, and the ticks of periodic damage, periodic heals and the payment in
// the zone's nano step. Zone task only; every outcome is stored before the
// zone takes it, and a tick stores only a death or a broken effect.
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

// The one castable payment program, its heal and the toll it leaves on its
// caster.
inline constexpr std::uint32_t paymentCastProgram = 43374;
inline constexpr std::uint32_t paymentTollProgram = 43372;

// The health payment of a completed cast: heals the caster (the prepared
// copy, whose reserved nano and recharge the completion already set) and the
// team mates in range, attaches the toll to the caster, stores all of it as
// one batch and only then installs it. An error changes nothing.
error applyHealthPayment(server& zone, character& caster, wallTime now, combatOutbox& outbox);

// The damage ticks due on the zone's NPCs (the characters with effects, taken
// at the start of the nano step).
void advancePeriodicNanos(server& zone, wallTime now, std::span<const std::shared_ptr<character>> characters,
                          combatOutbox& outbox);
// The heal and payment ticks due on the zone's players.
void advanceHealingNanos(server& zone, wallTime now, std::span<const std::shared_ptr<character>> characters,
                         combatOutbox& outbox);

}  // namespace qv
