#include "item_rules/sessions.hpp"

namespace qv {

// Stand-ins until banks, shops and equipment are built: no client has a
// bank or shop open, and nothing is worn.

bool bankAvailable(server&, worldClient& client) { return static_cast<bool>(client.bank); }

std::uint32_t openShopMachine(const worldClient&) { return 0; }

std::optional<ShopMachine> shopMachine(const server&, const worldClient&, std::uint32_t) { return std::nullopt; }

bool canUseShop(const server&, const worldClient&, const ShopMachine&) { return false; }

error abortShop(server&, worldClient&) { return {}; }


}  // namespace qv
