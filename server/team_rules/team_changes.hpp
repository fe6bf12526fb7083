#pragma once
// A committed team change carried to everyone it concerns: the actor's zone
// runs it through the directory of teams, tells chat, updates its own member
// characters and sends a zone command to the zone of every other member.
// Every character takes a change only when its own revision is older, so
// late or repeated deliveries change nothing.
#include "task/error.hpp"
#include "teams/teams.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"
#include "world/zone_runtime.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace qv {

// Runs one team change from the actor's zone and waits for the directory of
// teams: the committed write, or none when the change did not happen. Chat
// learns of the change first; this zone's members are updated and their
// packets go into `outbox` (the caller sends it); members in other zones get
// a `teamChange` command. Blocks the zone while the change is stored.
result<std::shared_ptr<teamWrite>> changeTeam(server& zone, const teamCommand& command, combatOutbox& outbox);

// Applies a team change to a member character of the zone that holds it.
class teamChange final : public zoneCommand {
 public:
  teamChange(std::uint32_t p, teamRef before, teamRef after, std::uint64_t r)
      : player(p), previous(std::move(before)), updated(std::move(after)), revision(r) {}
  // Does nothing unless the character's revision is older; the character's
  // own team is the old one (`previous` may be older than what it saw).
  // Never fails.
  error execute(server& zone) override;

  // What one player's client must see of a change, its character already
  // carrying the new team (`after` when it is a member of it): the loot
  // window on a corpse of the team it left is closed (even while loading),
  // then the roster, the departures, the leader, the side and the loot order
  // as the change asks.
  static void packets(server& zone, std::uint32_t player, const teamRef& before, const teamRef& after,
                      std::uint64_t revision, combatOutbox& outbox);

  const std::uint32_t player;
  const teamRef previous;
  const teamRef updated;
  const std::uint64_t revision;
};

// Tells a kicked player in another zone who removed it, unless a newer team
// change reached it first.
class teamKickNotice final : public zoneCommand {
 public:
  teamKickNotice(std::uint32_t p, std::uint32_t k, std::uint64_t r) : player(p), kicker(k), revision(r) {}
  error execute(server& zone) override;
  const std::uint32_t player;
  const std::uint32_t kicker;
  const std::uint64_t revision;
};

// Re-sends a team's loot order to a member in another zone.
class teamLootOrderNotice final : public zoneCommand {
 public:
  teamLootOrderNotice(std::uint32_t p, std::uint32_t t) : player(p), team(t) {}
  error execute(server& zone) override;
  const std::uint32_t player;
  const std::uint32_t team;
};

// The player's client when it is ready and not loading; none otherwise.
std::shared_ptr<worldClient> readyTeamClient(const server& zone, std::uint32_t player);

// Gives a character of this zone the team after a change of `revision` (the
// team when it is a member of `after`, else none). False, and nothing
// changed, when its revision is not older; else its team before.
bool takeTeamChange(character& c, const teamRef& after, std::uint64_t revision, teamRef& before);

}  // namespace qv
