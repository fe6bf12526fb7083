#pragma once
// What a player loses at death and takes back at a reclaim terminal. At death
// (level 10 and up) the droppable items of the general inventory move to the
// reclaim list; from 75 s later a client of the later layout standing within
// 5 units of a reclaim terminal opens the reclaim window (action 109), takes
// items from it into free inventory slots (moves from page 106) and closes it
// (action 110). Zone task only.
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

inline constexpr std::uint32_t reclaimListMessage = 0x52213420;
inline constexpr auto reclaimDelay = std::chrono::seconds(75);

// Moves the droppable general-inventory items of a player of level 10 or more
// to the end of its reclaim list, available from `died` + 75 s. Equipment and
// NoDrop items stay; a backpack keeps its contents.
void collectReclaim(server& zone, character& player, wallTime died);

// Whether the client's character stands within 5 units of a reclaim terminal
// of its playfield, where it is now.
bool nearReclaim(const server& zone, const worldClient& client);

// The reclaim list message of the window `window` (0 entries and items the
// reclaim list no longer holds are left out).
std::vector<std::uint8_t> reclaimInventoryPacket(const gameContent& content, const character& player,
                                                 std::span<const std::uint32_t> window);

// The window's actions (`handleReclaim`, item_rules/handlers.hpp) and its
// moves (`takeReclaim`, item_rules/item_routes.hpp) are defined with these.

}  // namespace qv
