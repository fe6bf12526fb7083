#pragma once
// What shop and player trades share: the trade message, the refusal code
// message, and the return of offered items to their owner's inventory.
// Zone task only.
#include "items/inventory.hpp"
#include "protocol/message_types.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace qv {

// An identity pair of a trade message (type, instance).
using tradeIdentity = std::array<std::uint32_t, 2>;

// The trade message for identity (type, instance): 1, the action, the first
// and the second identity.
std::vector<std::uint8_t> shopTradePacket(std::uint32_t type, std::uint32_t instance, std::uint32_t action,
                                          tradeIdentity first, tradeIdentity second);
// The refusal code message of a trade for the receiving player.
std::vector<std::uint8_t> tradeCodePacket(std::uint32_t player, std::uint32_t code);

// The items still in a trade once `keys` are released: every offered item
// (released or not) leaves the inventory's general list and goes back into
// the lowest free slot from 64, the released keys first in the order given,
// then the rest by ascending key; the list ends sorted by item id. The
// remaining entries carry their new slots. `inventory` is rewritten.
std::map<std::uint32_t, ownedItem> restoredTradeInventory(const std::map<std::uint32_t, ownedItem>& items,
                                                          std::span<const std::uint32_t> keys,
                                                          playerInventory& inventory);

// The same on the client's character: saved when the general list changed
// (the error leaves `items` as it was); then `items` holds what remains.
error restoreTradeItems(server& zone, worldClient& client, std::map<std::uint32_t, ownedItem>& items,
                        std::span<const std::uint32_t> keys);

}  // namespace qv
