#pragma once
// Where the database places one item: the row that tells which task owns it.
#include "database/sql.hpp"
#include "task/error.hpp"

#include <cstdint>

namespace qv {

// `root` is the container holding the item (else the item), `entity` the
// player whose inventory, reclaim list or bank holds it or its container, or
// the NPC whose corpse does; `mission` and `resource` the mission floor or
// world resource that does. All 0 but `root` for an unassigned item.
struct itemHolderIDs {
  std::uint32_t root = 0;
  std::uint32_t entity = 0;
  std::uint32_t mission = 0;
  std::uint32_t resource = 0;
  bool operator==(const itemHolderIDs&) const = default;
};

// One query; the database's no-rows error when the item does not exist.
result<itemHolderIDs> itemHolder(database& db, std::uint32_t item);

}  // namespace qv
