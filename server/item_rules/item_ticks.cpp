#include "item_rules/item_ticks.hpp"

namespace qv {

// stand-in: replaced by item effects
void advanceItemEffects(server&, wallTime) {}

}  // namespace qv
