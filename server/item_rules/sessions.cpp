#include "item_rules/sessions.hpp"

namespace qv {

// stand-in: replaced by shops
std::uint32_t openShopMachine(const worldClient&) { return 0; }

// stand-in: replaced by shops
std::optional<ShopMachine> shopMachine(const server&, const worldClient&, std::uint32_t) { return std::nullopt; }

// stand-in: replaced by shops
bool canUseShop(const server&, const worldClient&, const ShopMachine&) { return false; }

// stand-in: replaced by shops
std::vector<std::uint8_t> shopMachinePacket(const server&, std::uint32_t, const ShopMachine&) { return {}; }

// stand-in: replaced by shops
error abortShop(server&, worldClient&) { return {}; }

// stand-in: replaced by shops
error startShop(server&, worldClient&, std::uint32_t, const ShopMachine&) { return {}; }


}  // namespace qv
