#pragma once
// The statements of a player's death: the vitals and experience, the removal
// of its running nano effects and the reclaim times of what it lost. Each
// answers the number of rows it changed; the death's own code checks them.
#include "database/sql.hpp"

#include <cstdint>
#include <string>

namespace qv {

// Health 0, the nano and experience given, no reserved nano.
result<std::int64_t> storeDeathVitals(transaction& tx, std::uint32_t player, std::uint32_t nano,
                                      std::uint32_t experience);
// Every stored running nano effect of the player.
result<std::int64_t> removeDeathEffects(transaction& tx, std::uint32_t player);
// The reclaim time (RFC 3339 text) of one item the player holds.
result<std::int64_t> storeReclaimTime(transaction& tx, std::uint32_t player, std::uint32_t item,
                                      const std::string& at);

}  // namespace qv
