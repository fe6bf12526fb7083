#pragma once
// Reclaim: the general inventory items a player of level 10 or more loses
// at death wait in its reclaim list and can be taken back, from 75 seconds
// after the death, through the reclaim window of a reclaim terminal.
// `handleReclaim` (actions 109 and 110) is in item_rules/handlers.hpp and
// `takeReclaim` (moves from page 106) in item_rules/item_routes.hpp. Zone
// task only.
#include "task/clock.hpp"
#include "protocol/message_types.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <set>
#include <span>
#include <vector>

namespace qv {

// Moves the items of the dying character's general inventory that may be
// dropped (not NoDrop) to its reclaim list, available 75 s after `death`;
// nothing below level 10. Changes the character (a copy) in place.
void collectReclaim(server& zone, character& player, wallTime death);

// Whether the client's character stands within 5 units of a reclaim terminal
// of its playfield.
bool nearReclaim(const server& zone, const worldClient& client);

// The reclaim list (0x52213420): the window's entries by position, leaving
// out taken ones (0) and those the reclaim list no longer holds.
std::vector<std::uint8_t> reclaimInventoryPacket(const server& zone, const character& c,
                                                 std::span<const std::uint32_t> window);

// Ends the client's reclaim window without a word to it (the end function of
// `worldClient::reclaimItems`).
void closeReclaimWindow(worldClient& client);
// Marks the entries of the client's open reclaim window that hold one of
// `items` as taken (0), as a client sees a taken entry.
void forgetReclaimItems(worldClient& client, const std::set<std::uint32_t>& items);

}  // namespace qv
