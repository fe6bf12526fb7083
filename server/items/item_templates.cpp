#include "items/item_templates.hpp"

namespace qv {

std::array<std::uint32_t, 2> templateIDs(const gameContent&, const ownedItem& item) {
  return {item.Template, item.Template};
}

}  // namespace qv
