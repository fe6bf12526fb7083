#include "session/zone_transfer.hpp"

#include "database/identities.hpp"
#include "items/inventory.hpp"
#include "mission_rules/mission_travel.hpp"
#include "session/replacement.hpp"
#include "task/log.hpp"
#include "world/character_record.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/world_runtime.hpp"

#include <algorithm>
#include <vector>

namespace qv {

namespace {

void markTransferPresence(server& zone, std::uint32_t id) {
  if (zone.zone && id != 0 && id < firstNPCID) zone.zone->presenceDirty.push_back(id);
}

// The items that travel with a character: its items, bank, reclaim entries
// and the contents of its backpacks.
std::vector<std::uint32_t> transferredItemIDs(const character& c) {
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
  noteTraces(zone, *player);
  if (zone.zone) zone.zone->players[player->id] = player;
  markTransferPresence(zone, player->id);
}

// Offers the directory the player's move from this zone to the zone of its
// playfield and waits for the answer.
error offerTransfer(server& zone, const std::shared_ptr<character>& player,
                    const std::shared_ptr<playerTransfer>& arrival) {
  worldTransfer request{zone.zone->shared_from_this(), player, arrival, {}};
  const auto answer = request.reply;
  if (error err = zone.world->transfers.send(std::move(request))) return err;
  return answer.get();
}

// A refused arrival: the player goes back to where it stood, with its items,
// and is stored there when it arrives. False when it could not be sent.
bool sendBack(server& zone, playerTransfer& refused, const error& why) {
  character& c = *refused.player;
  const playerPosition& before = *refused.returnTo;
  logf("Character {} goes back to playfield {}: {}", c.id, before.Playfield, why);
  c.playfield = before.Playfield;
  c.position = before.Position;
  c.rotation = before.Rotation;
  c.returnDoor = before.ReturnDoor;
  auto back = std::make_shared<playerTransfer>(refused.player, std::move(refused.items), std::move(refused.placements));
  back->storePlace = true;
  if (error err = offerTransfer(zone, refused.player, back)) {
    logf("Character {} could not go back to playfield {}: {}", c.id, before.Playfield, err);
    return false;
  }
  return true;
}

// The place of a player that came back is stored at once: the move had
// stored the place it did not reach.
void storeReturnedPlace(server& zone, character& c) {
  auto store = itemStoreOf(zone, c, c.inventory ? *c.inventory : playerInventory{});
  error err = store ? error{} : store.error();
  if (store) {
    store->edited.push_back(c);
    err = writeItemStore(zone, std::move(*store));
  }
  if (err) {
    logf("Character {} came back to playfield {} but its place was not stored: {}", c.id, c.playfield, err);
    return;
  }
  c.savedPosition = currentPosition(c);
}

}  // namespace

error playerTransfer::execute(server& zone) {
  const std::uint32_t id = player->id;
  error refused;
  if (zone.characters.contains(id)) refused = errorf("character {} already has a destination owner", id);
  for (const auto& [item, r] : items) {
    if (refused) break;
    if (zone.items.contains(item)) refused = errorf("transferred item {} already exists at destination", item);
  }
  if (refused) {
    // Sent back, the player has a new route: whoever waits on this arrival
    // (its client's reconnect) asks again and follows it there.
    if (returnTo && zone.world && zone.zone && sendBack(zone, *this, refused)) return characterChangedZone();
    return refused;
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
  if (storePlace) storeReturnedPlace(zone, *player);
  if (!zone.retiredMission) return {};
  // A retired mission's world keeps nobody: the player goes where the
  // mission puts it back, and the session asks for the route again.
  auto back = missionReturn(zone, *player, *zone.retiredMission);
  if (!back) return back.error();
  if (error err = updateUser(zone, *back)) return err;
  return characterChangedZone();
}

error transferPlayer(server& zone, character& c, std::optional<playerPosition> before) {
  if (!zone.world || !zone.zone || c.playfield == zone.playfield) return {};
  const auto held = zone.characters.find(c.id);
  if (held == zone.characters.end() || held->second.get() != &c) {
    return errorf("character {} is not held by its zone", c.id);
  }
  const std::shared_ptr<character> player = held->second;
  std::map<std::uint32_t, itemRecord> items;
  std::map<std::uint32_t, itemPlacement> placements;
  for (const std::uint32_t id : transferredItemIDs(c)) {
    if (auto r = zone.items.extract(id)) items.insert(std::move(r));
    if (auto p = zone.itemPlacements.extract(id)) placements.insert(std::move(p));
  }
  zone.characters.erase(held);
  zone.zone->players.erase(c.id);
  markTransferPresence(zone, c.id);

  auto arrival = std::make_shared<playerTransfer>(player, std::move(items), std::move(placements));
  arrival->returnTo = std::move(before);
  const error err = offerTransfer(zone, player, arrival);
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
