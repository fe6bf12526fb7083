#pragma once
// The mission key copier: template 28564 dropped onto a mission key makes a
// second key for the same mission. Reached through item combination.
#include "items/inventory.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <memory>

namespace qv {

inline constexpr std::uint32_t keyCopierTemplate = 28564;

// Copies `key` with `copier`, both in the general inventory, or refuses.
error copyMissionKey(server& zone, const std::shared_ptr<worldClient>& client, const ownedItem& copier,
                     const ownedItem& key);

}  // namespace qv
