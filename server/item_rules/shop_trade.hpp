#pragma once
// Trading at an open shop over the trade message: offers of the player's
// items, purchase counts of the stock, and the settlement in one inventory
// save. `handleTrade` (item_rules/handlers.hpp) also opens vendors' shops
// and hands player trades on. Zone task only.
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

// A trade message (40 bytes, checked) for the client's open shop session.
error handleShopTrade(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);

}  // namespace qv
