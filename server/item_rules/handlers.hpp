#pragma once
// The world messages of inventories, shops, loot, the bank, reclaim,
// terminals and combinations.
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

// A trade message: shop trade, or a trade between two players passed on.
error handleTrade(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);
// Moves, splits, joins and deletes items (also character actions 52, 53, 112).
error handleInventory(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);
// Uses an item the player owns.
error handleOwnedItemUse(server& zone, const std::shared_ptr<worldClient>& client,
                         std::span<const std::uint8_t> message);
// Opens a shop.
error handleShopUse(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);
// Uses an insurance or information terminal or a static object.
error handleTerminalUse(server& zone, const std::shared_ptr<worldClient>& client,
                        std::span<const std::uint8_t> message);
// Opens a corpse's loot, and every use message no other rule claims.
error handleLootUse(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);
// Closes the loot window (character action 142).
error handleLootClose(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);
// Combines two items (character action 81).
error handleItemCombination(server& zone, const std::shared_ptr<worldClient>& client,
                            std::span<const std::uint8_t> message);
// Closes the bank (character action 106).
error handleBankClose(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);
// The reclaim window (character actions 109 and 110).
error handleReclaim(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);

}  // namespace qv
