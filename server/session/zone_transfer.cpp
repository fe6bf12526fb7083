#include "session/zone_transfer.hpp"

#include "items/inventory.hpp"
#include "mission_rules/mission_travel.hpp"
#include "session/replacement.hpp"
#include "world/world_runtime.hpp"

#include <algorithm>
#include <vector>

namespace qv {

namespace {

constexpr std::uint32_t firstNPCID = 1'000'000;

void markPresence(server& zone, std::uint32_t id) {
  if (zone.zone && id != 0 && id < firstNPCID) zone.zone->presenceDirty.push_back(id);
}

// The items that travel with a character: its items, bank, reclaim entries
// and the contents of its backpacks.
std::vector<std::uint32_t> carriedItems(const character& c) {
  std::vector<std::uint32_t> ids;
  if (!c.inventory) return ids;
  const playerInventory& inv = *c.inventory;
  for (const ownedItem& item : inv.Items) ids.push_back(item.ID);
  for (const ownedItem& item : inv.Bank) ids.push_back(item.ID);
  for (const reclaimItem& entry : inv.Reclaim) ids.push_back(entry.Item.ID);
  for (const auto& [container, contents] : inv.Containers) {
    for (const ownedItem& item : contents) ids.push_back(item.ID);
  }
  return ids;
}

void install(server& zone, const std::shared_ptr<character>& player) {
  zone.characters[player->id] = player;
  if (zone.zone) zone.zone->players[player->id] = player;
  markPresence(zone, player->id);
}

}  // namespace

error playerTransfer::execute(server& zone) {
  const std::uint32_t id = player->id;
  if (zone.characters.contains(id)) return errorf("character {} already has a destination owner", id);
  for (const auto& [item, r] : items) {
    if (zone.items.contains(item)) return errorf("transferred item {} already exists at destination", item);
  }
  // Every zone shares the one collision world.
  player->geometry = zone.geometry;
  install(zone, player);
  for (auto& [item, r] : items) {
    zone.nextItem = std::max(zone.nextItem, item);
    zone.items[item] = std::move(r);
  }
  for (auto& [item, p] : placements) zone.itemPlacements[item] = std::move(p);
  items.clear();
  placements.clear();
  if (!zone.retiredMission) return {};
  // A retired mission's world keeps nobody: the player goes where the
  // mission puts it back, and the session asks for the route again.
  auto back = missionReturn(zone, *player, *zone.retiredMission);
  if (!back) return back.error();
  if (error err = updateUser(zone, *back)) return err;
  return characterChangedZone();
}

error transferPlayer(server& zone, character& c) {
  if (!zone.world || !zone.zone || c.playfield == zone.playfield) return {};
  const auto held = zone.characters.find(c.id);
  if (held == zone.characters.end() || held->second.get() != &c) {
    return errorf("character {} is not held by its zone", c.id);
  }
  const std::shared_ptr<character> player = held->second;
  std::map<std::uint32_t, itemRecord> items;
  std::map<std::uint32_t, itemPlacement> placements;
  for (const std::uint32_t id : carriedItems(c)) {
    if (auto r = zone.items.extract(id)) items.insert(std::move(r));
    if (auto p = zone.itemPlacements.extract(id)) placements.insert(std::move(p));
  }
  zone.characters.erase(held);
  zone.zone->players.erase(c.id);
  markPresence(zone, c.id);

  auto arrival = std::make_shared<playerTransfer>(player, std::move(items), std::move(placements));
  worldTransfer request{zone.zone->shared_from_this(), player, arrival, {}};
  const auto answer = request.reply;
  error err = zone.world->transfers.send(std::move(request));
  if (!err) err = answer.get();
  if (!err) return {};
  // Refused: the zone gets back exactly what it gave.
  install(zone, player);
  for (auto& [item, r] : arrival->items) zone.items[item] = std::move(r);
  for (auto& [item, p] : arrival->placements) zone.itemPlacements[item] = std::move(p);
  arrival->items.clear();
  arrival->placements.clear();
  return err;
}

}  // namespace qv
