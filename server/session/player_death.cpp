#include "session/player_death.hpp"

#include "database/death_rows.hpp"
#include "database/value_forms.hpp"
#include "items/inventory.hpp"

namespace qv {

namespace {

// The reclaim time as stored: UTC, nanoseconds without trailing zeros, no
// fraction for a whole second.
std::string reclaimTime(const reclaimItem& entry) { return formatRFC3339(entry.AvailableAt); }

}  // namespace

error playerDeathWrite::persist(transaction& tx) {
  auto changed = storeDeathVitals(tx, player, nano, experience);
  if (!changed) return changed.error();
  if (*changed != 1) return errorf("player {} death update affected {} rows", player, *changed);
  auto removed = removeDeathEffects(tx, player);
  if (!removed) return removed.error();
  if (static_cast<std::size_t>(*removed) != effectCount)
    return errorf("player {} death removed {} of {} active nanos", player, *removed, effectCount);
  for (const auto& [item, at] : reclaim) {
    auto placed = storeReclaimTime(tx, player, item, at);
    if (!placed) return placed.error();
    if (*placed != 1) return errorf("reclaim item {} placement update affected {} rows", item, *placed);
  }
  return {};
}

std::shared_ptr<playerDeathWrite> preparePlayerDeath(server& zone, const character& player) {
  auto write = std::make_shared<playerDeathWrite>();
  write->player = player.id;
  write->nano = player.nano;
  write->experience = player.experience;
  if (auto live = zone.characters.find(player.id); live != zone.characters.end() && live->second)
    write->effectCount = live->second->activeNanos.size();
  if (player.inventory) {
    for (const reclaimItem& entry : player.inventory->Reclaim) {
      std::string at = reclaimTime(entry);
      const auto placed = zone.itemPlacements.find(entry.Item.ID);
      if (placed != zone.itemPlacements.end() && placed->second.ReclaimAt == at) continue;
      write->reclaim[entry.Item.ID] = std::move(at);
    }
  }
  return write;
}

void rememberPlayerDeath(server& zone, character& player) {
  player.savedProfile.Experience = player.experience;
  player.savedVitals.Health = 0;
  player.savedVitals.Nano = player.nano;
  player.savedVitals.NanoReserved = 0;
  if (!player.inventory) return;
  for (const reclaimItem& entry : player.inventory->Reclaim) {
    const auto placed = zone.itemPlacements.find(entry.Item.ID);
    if (placed != zone.itemPlacements.end()) placed->second.ReclaimAt = reclaimTime(entry);
  }
}

}  // namespace qv
