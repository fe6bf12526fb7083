#pragma once
// World resources: pickable objects standing at fixed places of the outdoor
// playfields, described in the content as NPC spawn groups that show a static
// mesh. Read once at start into a table shared by every zone.
#include "task/error.hpp"
#include "world/world_services.hpp"

#include <cstdint>
#include <map>

namespace qv {

struct gameContent;

// Resource id (the id an NPC at that spawn position would have) to node.
// "world resource %s has no matching item/mesh contract" for a static-mesh
// group that breaks the contract between group, evidence and item.
result<std::map<std::uint32_t, worldResource>> readWorldResources(const gameContent& content);
// The same over the process-wide content.
result<std::map<std::uint32_t, worldResource>> readWorldResources();

struct server;

// Makes sure every node of the playfield that is not depleted has its world
// item. World items are not built yet, so nothing is made and nothing fails.
error ensureWorldResources(server& zone, std::uint32_t playfield);

}  // namespace qv
