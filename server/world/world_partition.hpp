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

// Moves (never copies) every character, client, timer, NPC table entry and
// item of `world` to the zone of its place; `world` itself is left as it was.
// Anything whose place cannot be found fails the split with an error that
// names it, and no zone is returned. An item in a bag that has no placement
// is left out of every zone.
result<worldPartition> partitionWorld(const server& world);

}  // namespace qv
