#pragma once
// The client's item move, item drop and the character actions that split,
// join and delete (`handleInventory`, item_rules/handlers.hpp), and the
// corrections of a client view that disagrees with the server. Zone task only.
#include "items/inventory.hpp"
#include "protocol/message_types.hpp"
#include "protocol/message_packet.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

// The feedback message: one line of text shown to the player.
std::vector<std::uint8_t> feedbackPacket(std::uint32_t player, std::string_view text);

// Whether a delete naming the template pair (low, high) may delete the
// item: both 0, or the item's own pair.
bool acceptsDeleteTemplates(const gameContent& content, const ownedItem& item, std::uint32_t low, std::uint32_t high);

// Echoes an accepted delete (`message`, 36 bytes) and removes every deleted
// wieldable weapon from the client's view.
error sendItemDeletion(server& zone, worldClient& client, std::span<const std::uint8_t> message,
                       std::span<const ownedItem> deleted);

// Corrects an equipment slot (1 to 45) that the client shows filled and the
// server holds empty: a refusal, the slot's removal message when there is
// one (the weapon unequip for slot 6), the emptying of the slot, and then
// the resource maxima again when a worn item left the view.
error clearStaleWorn(server& zone, worldClient& client, std::uint32_t page, std::uint32_t slot);

// Resends maximum health and nano as the client adds its own bonuses, the
// attack rating, the health snapshot and the current nano.
error sendEquipmentResources(server& zone, worldClient& client);

}  // namespace qv
