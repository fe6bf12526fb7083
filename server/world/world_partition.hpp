#pragma once
// The split of the loaded world into one zone state per playfield and per
// private mission world, so that each zone task owns exactly what lies in
// its place.
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <map>
#include <memory>

namespace qv {

using worldPartition = std::map<std::uint32_t, std::unique_ptr<server>>;

// Hands every character, client, timer, NPC table entry and item of `world`
// to the zone of its place. The item records, placements and world items are
// taken out of `world` (their map nodes move, nothing is copied); every other
// table of `world` is left as it was. Anything whose place cannot be found
// fails the split with an error that names it before anything is taken, and
// no zone is returned. An item in a bag that has no placement is left out of
// every zone (and stays in `world`).
result<worldPartition> partitionWorld(server& world);

}  // namespace qv
