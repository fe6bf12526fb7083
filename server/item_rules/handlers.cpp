#include "item_rules/handlers.hpp"

namespace qv {

// stand-in: replaced by the item, trade, shop and bank rules
error handleShopUse(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
