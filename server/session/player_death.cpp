#include "session/player_death.hpp"

#include "database/value_forms.hpp"
#include "items/inventory.hpp"
#include "session/interactions.hpp"

namespace qv {

std::shared_ptr<playerDeathWrite> preparePlayerDeath(server& zone, const character& player) {
  auto write = std::make_shared<playerDeathWrite>();
  write->player = player.id;
  write->nano = player.nano;
  write->experience = player.experience;
  if (auto live = zone.characters.find(player.id); live != zone.characters.end() && live->second)
    write->effectCount = live->second->activeNanos.size();
  if (!player.inventory) return write;
  for (const reclaimItem& entry : player.inventory->Reclaim) {
    std::string at = formatRFC3339(entry.AvailableAt);
    const auto placed = zone.itemPlacements.find(entry.Item.ID);
    if (placed != zone.itemPlacements.end() && placed->second.ReclaimAt == at) continue;
    write->reclaim[entry.Item.ID] = std::move(at);
  }
  return write;
}

void rememberPlayerDeath(server& zone, character& player) {
  player.savedProfile.Experience = player.experience;
  player.savedVitals.Health = 0;
  player.savedVitals.Nano = player.nano;
  player.savedVitals.NanoReserved = 0;
  if (!player.inventory) return;
  for (const reclaimItem& entry : player.inventory->Reclaim)
    if (auto placed = zone.itemPlacements.find(entry.Item.ID); placed != zone.itemPlacements.end())
      placed->second.ReclaimAt = formatRFC3339(entry.AvailableAt);
}

void endPlayerViews(server& zone, character& player, combatOutbox&) {
  auto client = zone.clients.find(player.id);
  if (client == zone.clients.end() || !client->second) return;
  endInteractions(zone, *client->second, interactionEnd::died);
}

}  // namespace qv
