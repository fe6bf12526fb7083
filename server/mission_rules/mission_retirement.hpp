#pragma once
// The end of a mission as a client asks for it and hears of it: the abandon
// request, the notices of an abandoned, expired or completed mission, and
// the keys a retirement takes away. The retirement itself is a retire
// operation handed in by the caller (the zone's own, or the world's when a
// directory runs). Zone task only.
#include "database/database.hpp"
#include "protocol/message_types.hpp"
#include "task/error.hpp"
#include "task/clock.hpp"
#include "world/combat_outbox.hpp"
#include "world/item_write.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace qv {

struct acceptedMission;

// The teleport messages of the players a retirement moved, per connection.
using missionTeleports = std::vector<std::pair<std::shared_ptr<worldClient>, std::vector<sharedPacket>>>;

// Retires a copy of a mission (completed or not), queuing what the clients
// of the zone are to hear in the outbox; answers the teleports of the
// players it moved. Nothing is sent and nothing changes on an error.
using missionRetireOperation =
    std::function<result<missionTeleports>(bool completed, combatOutbox& outbox, const acceptedMission& mission)>;

// 0x212C487A: the mission is gone from the player's journal (abandoned).
std::vector<std::uint8_t> missionRemovalPacket(std::uint32_t player, std::uint32_t mission);
// 0x5F2E1B19 ending in 1: the mission expired.
std::vector<std::uint8_t> missionExpiryPacket(std::uint32_t player, std::uint32_t mission);
// 0x5F2E1B19 ending in 2: the mission was completed.
std::vector<std::uint8_t> missionCompletionPacket(std::uint32_t player, std::uint32_t mission);

// `missionCredentials`: the item ids of every key of the mission.
result<std::set<std::uint32_t>> missionCredentials(database& db, std::uint32_t mission);

// The 40-byte abandon request of a mission the character holds: retired with
// `retire` (not completed), then the removal notice after whatever the
// retirement queued for the requester, then the teleports, all sent at once.
// A malformed, foreign or unready request, or one for a mission the
// character does not hold, is ignored.
error removeMission(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message,
                    const missionRetireOperation& retire);

// One zone's share of a retirement: the write that stores it and the step
// that installs it once that write (alone or in a batch with other zones'
// shares) has committed. `apply` runs at most once, after the commit; it
// queues what the zone's clients are to hear in the outbox and answers the
// teleports of the players it moved out of the mission world.
struct missionRetirementPart {
  std::shared_ptr<itemWrite> write;
  std::function<result<missionTeleports>(combatOutbox& outbox)> apply;
};

// `prepareMissionRetirement`: stages the retirement of `mission` in this zone
// on copies (keys in `credentials` and, for a completion, the objective taken
// out of every inventory, bank, backpack, reclaim list, corpse, shop and
// trade; the reward paid to the owner; for an abandonment or expiry the
// mission world emptied and its players moved outside). Only a `primary`
// part changes the mission row. Changes nothing in the zone.
result<missionRetirementPart> prepareMissionRetirement(server& zone, bool completed,
                                                       const std::set<std::uint32_t>& credentials, bool primary,
                                                       const acceptedMission& mission);

// `endMission`: the retire operation of a zone without a world directory:
// the key list, the prepare step, one commit, then the apply step. On an
// error before the apply step the zone and the database are unchanged.
result<missionTeleports> endMission(server& zone, bool completed, combatOutbox& outbox, const acceptedMission& mission);
// `endMission` of the zone as a retire operation.
missionRetireOperation zoneRetireOperation(server& zone);

// `expireMissions`: retires every mission of the zone's expiry list whose
// time has come, queuing the expiry notices and teleports. The first failure
// ends the walk; that mission stays listed.
error expireMissions(server& zone, wallTime now, combatOutbox& outbox);

}  // namespace qv
