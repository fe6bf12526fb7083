#pragma once
// A player's death as the damage rules store it: what the death write must
// hold, and the saved snapshots brought in line once it committed. Zone task
// only.
#include "database/player_death.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <memory>

namespace qv {

// The death write of the dead character (health 0, its reclaim list already
// filled): nano, experience, the number of active nanos the zone's live
// character holds, and the reclaim times that differ from the stored ones.
std::shared_ptr<playerDeathWrite> preparePlayerDeath(server& zone, const character& player);
// After the death committed: the saved experience and vitals follow, and the
// zone's placements of the reclaim items take their reclaim times.
void rememberPlayerDeath(server& zone, character& player);

// The zone-side end of a dead player's trade and open item views.
void endPlayerViews(server& zone, character& player, combatOutbox& outbox);

}  // namespace qv
