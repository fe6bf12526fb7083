#pragma once
// The live players as the console and the status page list them, read from
// the zones that hold them.
#include "task/error.hpp"
#include "web/map_player.hpp"
#include "web/status.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace qv {

struct server;

// Every player of every zone, sorted by id: with a world runtime, each zone
// is asked (without waking it) and the first failure is returned; before the
// simulation starts, the server's own characters. Blocks: call it off the
// network threads.
result<std::vector<mapPlayer>> adminPlayers(server& srv);

// The entrance of the mission whose private world is `world`: the first
// mission the world directory names (before the simulation starts, the first
// of the server's own), nullopt when none. Blocks like adminPlayers.
std::optional<mapEntrance> privateMissionEntrance(server& srv, std::uint32_t world);

// The status page's source over the running server.
statusWorld liveStatus(server& srv);

}  // namespace qv
