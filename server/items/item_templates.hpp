#pragma once
// How an item instance maps onto the templates of its quality range.
#include "items/inventory.hpp"

#include <array>
#include <cstdint>

namespace qv {

struct gameContent;

// The (low, high) template pair of an item: the templates its quality lies
// between. Until quality interpolation is in place every item is its own
// template on both ends.
std::array<std::uint32_t, 2> templateIDs(const gameContent& content, const ownedItem& item);

}  // namespace qv
