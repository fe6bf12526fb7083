#pragma once
// The stored side of a player's death: what the death writes (vitals,
// experience, the removal of running effects, the reclaim times of what the
// player lost), and the zone's saved snapshots brought in line once it
// committed. The dead character arrives as the damage rules left it.
#include "database/database_writer.hpp"
#include "world/state.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace qv {

class playerDeathWrite final : public databaseWrite {
 public:
  // Health 0, nano and experience, no reserved nano; every stored effect
  // removed (exactly `effectCount` of them); each reclaim time written to its
  // item's placement. A count that differs fails the whole write.
  error persist(transaction& tx) override;

  std::uint32_t player = 0;
  std::uint32_t nano = 0;
  std::uint32_t experience = 0;
  std::size_t effectCount = 0;  // the running effects of the zone's live character
  std::map<std::uint32_t, std::string> reclaim;  // item id to its new reclaim time
};

// What the death of `player` stores. Only reclaim times that differ from the
// item's stored placement are written.
std::shared_ptr<playerDeathWrite> preparePlayerDeath(server& zone, const character& player);
// After the write committed: the saved experience and vitals follow, and each
// reclaim item's placement takes its reclaim time.
void rememberPlayerDeath(server& zone, character& player);

}  // namespace qv
