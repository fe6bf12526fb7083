#pragma once
// The live players and counts as the console and the status page list them,
// read from the zones that hold them with observing requests (a sleeping
// zone stays asleep).
#include "task/error.hpp"
#include "web/map_player.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_runtime.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace qv {

struct server;
struct statusWorld;

// The zone's player characters as map entries, sorted by id, on the zone's
// task: `Connected` is the client's ready flag; a ready, loaded client's
// character that follows nobody is shown where its movement has brought it
// by now (advanced on a copy: the live character is not changed); a
// character with a return door has the outdoor door as its entrance.
std::vector<mapPlayer> mapPlayerSnapshots(const server& zone);

// The world's figures: players present (with or without a client), ready
// clients, and NPCs.
struct worldCounts {
  std::uint64_t players = 0;
  std::uint64_t connected = 0;
  std::uint64_t npcs = 0;
};

// Sums the figures zone by zone: one value is handed from zone to zone, each
// adding its own. A sleeping zone's NPCs are those stored for it, read
// without waking it; that read's failure is the command's.
class zoneAdminCounts final : public zoneCommand {
 public:
  error execute(server& zone) override;
  worldCounts counts;
};

// Lists the zone's players (mapPlayerSnapshots); never fails.
class zoneAdminPlayers final : public zoneCommand {
 public:
  error execute(server& zone) override;
  std::vector<mapPlayer> players;
};

// Runs `command` as an observation in every zone of `zones`, one after
// another; the first failure (a stopped zone: the closed-connection error)
// ends it.
error observeEveryZone(const worldSnapshot& zones, const std::shared_ptr<zoneCommand>& command);

// The counts of the whole world: with a world runtime, every zone of
// `zones` in turn; before the simulation starts, the server's own state.
result<worldCounts> adminCounts(server& srv, const worldSnapshot& zones);

// Every player of every zone, sorted by id, a player reported by two zones
// listed once: with a world runtime, each zone is asked (without waking it)
// and the first failure is returned; before the simulation starts, the
// server's own characters. Blocks: call it off the network threads.
result<std::vector<mapPlayer>> adminPlayers(server& srv);

// The entrance of the mission whose private world is `world`: the first
// mission the world directory names (before the simulation starts, the first
// of the server's own), nullopt when none. Blocks like adminPlayers.
std::optional<mapEntrance> privateMissionEntrance(server& srv, std::uint32_t world);

// The status page's source over the running server.
statusWorld liveStatus(server& srv);

}  // namespace qv
