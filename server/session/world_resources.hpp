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
struct ownedItem;

// Makes sure every node of the playfield that is not depleted has its world
// item: the missing ones are made in one item write, in ascending node order.
// A failure creates nothing.
error ensureWorldResources(server& zone, std::uint32_t playfield);

// Whether the item is a resource pick-up a player may take: one plain unit
// of a decoded resource template without sections, at a quality the template
// (or its family) supports.
bool supportedWorldResourcePickup(const gameContent& content, const ownedItem& item);

}  // namespace qv
