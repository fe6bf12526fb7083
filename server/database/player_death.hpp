#pragma once
// The stored side of a player's death, written with any kill reward in one
// transaction: health 0 with the nano and experience left, reserved nano and
// active nanos gone, and the reclaim times of the items lost at death. Each
// statement checks how many rows it changed, so a death never half-lands.
#include "database/database_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace qv {

class playerDeathWrite final : public databaseWrite {
 public:
  // "player %d death update affected %d rows", "player %d death removed %d
  // of %d active nanos", "reclaim item %d placement update affected %d rows".
  error persist(transaction& tx) override;

  std::uint32_t player = 0;
  std::uint32_t nano = 0;
  std::uint32_t experience = 0;
  std::size_t effectCount = 0;  // the active nano rows the character has stored
  // Item id to its new reclaim time (RFC 3339, UTC).
  std::map<std::uint32_t, std::string> reclaim;
};

}  // namespace qv
