#pragma once
// A world connection's join and leave on the zone task that holds its
// character. For now the join only installs the client and marks it ready,
// and the leave only takes it out again; the first picture of the world, the
// checks and the announcements come with the join's own rules.
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>

namespace qv {

// Puts `client` into the zone's clients under `player` and marks it ready.
error joinWorldClient(server& zone, const std::shared_ptr<worldClient>& client, std::uint32_t player);

// Takes `client` out of the zone's clients when it is the current client of
// its character, clearing `ready`. Never fails.
void leaveWorldClient(server& zone, const std::shared_ptr<worldClient>& client);

}  // namespace qv
