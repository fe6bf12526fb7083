#include "item_rules/sessions.hpp"

namespace qv {

// stand-in: replaced by shops
std::vector<std::uint8_t> shopMachinePacket(const server&, std::uint32_t, const ShopMachine&) { return {}; }

}  // namespace qv
