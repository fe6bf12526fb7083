#pragma once
// One zone's part in a player's deletion. The zone is parked for the whole
// deletion: it first works out on copies what it will change (adding the
// stored form of every changed character to the deletion's writes), and only
// once the deletion has committed it applies that: it cuts the connections of
// the touched players (they come back through a reconnect; the deleted
// player's connection just ends), installs the changed characters, and
// removes every trace of the deleted player, its pets, items and mission
// world from the zone.
#include "database/player_deletion.hpp"
#include "missions/accepted_mission.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"
#include "world/zone_change.hpp"

#include <memory>

namespace qv {

// Works out the zone's part; changes nothing of the zone, appends to the
// deletion's `updates`. Fails only when a player in the deleted player's
// mission world has nowhere to go.
result<zoneApply> preparePlayerDeletion(server& zone, playerDeletion& deletion);

// The zone-wide clean-up of the apply step: the deleted items, the actors and
// the deleted player's traces in the other characters and clients (among
// them the team invitations it made, which nobody could answer); with a
// mission, its world's scene and NPC lists go and the world directory forgets it.
void applyPlayerDeletion(server& zone, const playerDeletion& deletion, const std::shared_ptr<acceptedMission>& mission,
                         combatOutbox& outbox);

}  // namespace qv
