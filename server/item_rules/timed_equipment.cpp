/*
 * Moves equipment in two stages. `beginEquipment` checks a request and records it on the client
 * with the time it falls due; `advanceEquipment` later collects the due moves and has
 * `completeEquipment` carry out each one. Since the inventory can change during the delay, the
 * record holds ids and slots, and the second stage looks the items up and applies the rules again.
 * The new inventory is built on a copy and saved before the character changes, and the messages
 * gather in one outbox that is sent after the last move.
 */
#include "item_rules/timed_equipment.hpp"
#include "stats/stat_ids.hpp"

#include "combat/fights.hpp"
#include "combat/nano_effects.hpp"
#include "combat/threat.hpp"
#include "gamedata/load.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/equipment_rules.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/item_ticks.hpp"
#include "items/equipment.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "task/log.hpp"
#include "world/character_stats.hpp"
#include "world/combat_outbox.hpp"
#include "world/output.hpp"

#include <algorithm>
#include <optional>

namespace qv {

namespace {

constexpr std::uint32_t timedLastInventorySlot = firstInventorySlot + inventorySlotCount - 1;
constexpr std::uint32_t timedAnyFreeSlot = 111;
constexpr std::uint32_t timedBackpackReferenceStart = 65536;
// Upper bound of the worn slots for which `wornRemoval` keeps a message.
constexpr std::uint32_t lastWornSlot = 45;

// The position in the list of the item in `slot`, or nothing when the slot is free; callers also
// use it as the test for a free slot.
std::optional<std::size_t> timedSlotIndex(const std::vector<ownedItem>& items, std::uint32_t slot) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].Slot == slot) return i;
  return std::nullopt;
}

// The values the client shows apart from its own item bonuses, remembered
// before a change to tell what moved.
struct shownResources {
  std::uint32_t health = 0;
  std::uint32_t nano = 0;
  std::int64_t healthMaximum = 0;
  std::int64_t nanoMaximum = 0;
  std::int32_t attackRating = 0;
};

// Taken once before the save and once after, so that only values that differ are sent. The maxima
// are 64-bit, so taking a bonus off cannot wrap below zero.
shownResources shown(const server& zone, const character& c) {
  const statContent& t = *zone.statTables;
  shownResources r;
  r.health = c.health;
  r.nano = c.nano;
  r.healthMaximum = std::int64_t{maximumHealth(t, c)} - directHealthBonus(t, c);
  r.nanoMaximum = maximumNano(t, c);
  if (c.inventory) r.nanoMaximum -= itemsBonus(gameTables(zone), c.inventory->Items, maxNanoStat);
  r.attackRating = attackRating(zone, c);
  return r;
}

// Completes one client's due move; messages go to the outbox.
void completeEquipment(server& zone, const std::shared_ptr<worldClient>& client, const equipmentMove& move,
                       wallTime now, combatOutbox& outbox) {
  // The pending move is already cleared by now, so for a client that is loading, or a character
  // that is dead or gone, it is dropped without a message.
  auto found = zone.characters.find(client->id);
  if (!client->ready || client->loading || found == zone.characters.end() || !found->second ||
      found->second->health == 0 || !found->second->inventory)
    return;
  character& c = *found->second;
  const gameContent& content = gameTables(zone);
  // Tells the client what the source slot really holds, for a move that is given up.
  const auto correct = [&] {
    for (auto& p : equipmentCorrectionPackets(c.id, move.source))
      queuePacket(outbox, client, sharePacket(std::move(p)));
  };
  const playerInventory& inv = *c.inventory;

  // Where the item comes from.
  const std::vector<ownedItem>* from = &inv.Items;
  std::uint32_t searched = move.source;
  static const std::vector<ownedItem> nothing;
  if (move.sourceBag != 0) {
    // Takes the backpack reference apart: 131,077 is handle 2 and slot 5, as 2 × 65,536 + 5. The
    // handle must still lead to the same container, and that container must still be among the
    // player's own items.
    auto handle = client->backpacks.find(move.source / timedBackpackReferenceStart);
    const bool carried = handle != client->backpacks.end() && handle->second && handle->second->id == move.sourceBag &&
                         std::ranges::any_of(inv.Items, [&](const ownedItem& i) {
                           return i.ID == move.sourceBag && isPortableContainer(content, i.Type, i.Template);
                         });
    if (!carried) {
      correct();
      return;
    }
    auto contents = inv.Containers.find(move.sourceBag);
    // A container without an entry is empty; pointing at the shared empty list lets the search
    // below simply find nothing.
    from = contents == inv.Containers.end() ? &nothing : &contents->second;
    searched = move.source % timedBackpackReferenceStart;
  }
  // Id and slot must both match, so an item that was moved or used up during the delay is not
  // equipped from somewhere else.
  const auto at =
      std::ranges::find_if(*from, [&](const ownedItem& i) { return i.ID == move.itemID && i.Slot == searched; });
  if (at == from->end()) {
    if (move.sourceBag != 0) correct();
    return;
  }
  // For an item from a backpack the copy carries the whole reference as its slot, so the rules see
  // where it comes from.
  ownedItem moving = *at;
  moving.Slot = move.source;
  const std::optional<std::size_t> occupantAt = timedSlotIndex(inv.Items, move.destination);
  const std::optional<ownedItem> occupant =
      occupantAt ? std::optional<ownedItem>(inv.Items[*occupantAt]) : std::nullopt;
  // The destination must hold what it held when the move was accepted, with 0 for free. If it was
  // free then and item 812 lies there now, 812 differs from 0 and the move is given up.
  if (equipmentBlocked(zone, c, moving, now) || (occupant ? occupant->ID : 0) != move.replacedID ||
      !canMoveEquipment(zone, c, moving, move.destination, now) ||
      (occupant && !canMoveEquipment(zone, c, *occupant, move.source, now))) {
    correct();
    return;
  }

  // The new inventory.
  playerInventory next = inv;
  std::size_t movingAt = 0;
  if (move.sourceBag != 0) {
    auto& contents = next.Containers[move.sourceBag];
    std::erase_if(contents, [&](const ownedItem& i) { return i.ID == move.itemID && i.Slot == searched; });
    // No entry is kept for an emptied container.
    if (contents.empty()) next.Containers.erase(move.sourceBag);
    next.Items.push_back(moving);
    movingAt = next.Items.size() - 1;
  } else {
    // `next` is a copy in the same order, so positions found in the old list hold in the new one.
    // The `push_back` above adds at the end and leaves the occupant's position valid too.
    movingAt = static_cast<std::size_t>(at - inv.Items.begin());
  }
  if (occupantAt) next.Items[*occupantAt].Slot = move.source;
  next.Items[movingAt].Slot = move.destination;
  const ownedItem placed = next.Items[movingAt];
  // Copies of what comes off, still with their old slots; the loop further down relies on that to
  // tell which worn slot or hand was emptied.
  std::vector<ownedItem> leaving;
  if (move.source < firstInventorySlot) leaving.push_back(moving);
  if (occupant) leaving.push_back(*occupant);

  // A change of the vehicle or of the run speed changes how the character
  // moves from now on, so its motion up to now is taken first.
  character copy = c;
  const bool motionChanges =
      move.source == vehicleSlot || move.destination == vehicleSlot ||
      itemsBonus(content, next.Items, runSpeedStat) != itemsBonus(content, inv.Items, runSpeedStat);
  // Done on the copy while it still has the old inventory, so the time already passed is covered
  // at the old speed. A character that follows a target is left out.
  if (motionChanges && copy.followTarget == 0 && copy.movement) advanceMovement(movementTablesOf(zone), copy, now);

  const shownResources before = shown(zone, c);
  if (error err = saveInventory(zone, copy, std::move(next))) {
    // Only the copy was touched, so the character stays as it was and the client is put right.
    logf("Equipment: {}", err);
    correct();
    return;
  }
  // Replaces the inventory that `inv`, `from` and `at` refer to; the code below uses only the
  // copies made earlier.
  c = std::move(copy);

  for (const ownedItem& item : leaving) {
    if (item.Slot >= 1 && item.Slot <= lastWornSlot) client->wornRemoval[item.Slot].clear();
    if (!isWieldableWeapon(content, item))
      queueCombat(zone, outbox, c, c, {equipmentActionPacket(zone, c, item, removeWornAction)});
    // The rest concerns the weapon in the hand, which other players see as an object of its own.
    // It is removed for each ready client that knows this character and is in the same playfield;
    // the player's own client is handled after the loop.
    if (item.Slot != weaponHandSlot) continue;
    queueCombat(zone, outbox, c, c, {weaponUnequipPacket(c.id)});
    const auto removal = sharePacket(messagePacket(removalMessage, item.Type, item.ID));
    for (const auto& [id, other] : zone.clients) {
      if (!other || other == client || !other->ready || other->loading || !knows(*other, c)) continue;
      auto viewer = zone.characters.find(other->id);
      if (viewer == zone.characters.end() || !viewer->second || viewer->second->playfield != c.playfield) continue;
      queuePacket(outbox, other, removal);
    }
  }
  if (move.destination == weaponHandSlot)
    queuePacket(outbox, client, sharePacket(messagePacket(removalMessage, moving.Type, move.itemID)));
  queuePacket(outbox, client, sharePacket(itemMovePacket(c.id, move.source, move.requestedSlot)));
  if (move.destination < firstInventorySlot && !isWieldableWeapon(content, placed)) {
    queueCombat(zone, outbox, c, c, {equipmentActionPacket(zone, c, placed, wearAction)});
    // The message that takes this item off is built now and kept for as long as the item is worn;
    // the loop above clears it when the item leaves the slot.
    if (move.destination >= 1 && move.destination <= lastWornSlot)
      client->wornRemoval[move.destination] = equipmentActionPacket(zone, c, placed, removeWornAction);
  }
  // Comes after the removals and the move, and describes the hands as they are now.
  if (move.source == weaponHandSlot || move.destination == weaponHandSlot)
    queueCombat(zone, outbox, c, c, equippedWeaponPackets(zone, c));

  const shownResources after = shown(zone, c);
  if (after.healthMaximum != before.healthMaximum)
    queueResourceMaximum(zone, outbox, c, maxHealthStat, static_cast<std::uint32_t>(after.healthMaximum));
  if (after.nanoMaximum != before.nanoMaximum)
    queueResourceMaximum(zone, outbox, c, maxNanoStat, static_cast<std::uint32_t>(after.nanoMaximum));
  if (after.attackRating != before.attackRating)
    queueCombat(zone, outbox, c, c,
                {characterStatPacket(c.id, attackRatingStat, static_cast<std::uint32_t>(after.attackRating))});
  if (after.health != before.health) queueQuietHealth(zone, outbox, c);
  if (after.nano != before.nano) queuePacket(outbox, client, sharePacket(characterStatPacket(c.id, nanoStat, c.nano)));
}

}  // namespace

error beginEquipment(server& zone, worldClient& client, std::size_t index, std::uint32_t requested) {
  auto found = zone.characters.find(client.id);
  if (found == zone.characters.end() || !found->second || !found->second->inventory) return {};
  character& c = *found->second;
  const std::vector<ownedItem>& items = c.inventory->Items;
  if (index >= items.size()) return {};
  const ownedItem item = items[index];
  const std::uint32_t source = item.Slot;
  std::uint32_t destination = requested;
  // Only a worn item can ask for any free slot. When the inventory is full the destination stays
  // one past the last slot, which the range test below refuses.
  if (requested == timedAnyFreeSlot && source < firstInventorySlot) {
    destination = timedLastInventorySlot + 1;
    for (std::uint32_t s = firstInventorySlot; s <= timedLastInventorySlot; ++s) {
      if (!timedSlotIndex(items, s)) {
        destination = s;
        break;
      }
    }
  }
  const std::optional<std::size_t> occupantAt = timedSlotIndex(items, destination);
  const ownedItem* occupant = occupantAt ? &items[*occupantAt] : nullptr;
  const wallTime now = zone.clock->wallNow();
  // An occupied destination is accepted only when an inventory item goes to a worn slot and the
  // item there may take its place. Taking something off onto an occupied slot is refused.
  const bool accepted = source != destination && destination <= timedLastInventorySlot &&
                        canMoveEquipment(zone, c, item, destination, now) &&
                        (!occupant || (source >= firstInventorySlot && destination < firstInventorySlot &&
                                       canMoveEquipment(zone, c, *occupant, source, now))) &&
                        !equipmentBlocked(zone, c, item, now);
  if (!accepted) {
    for (const auto& p : equipmentCorrectionPackets(c.id, source))
      if (error err = send(client, p, now)) return err;
    return {};
  }
  const gameContent& content = gameTables(zone);
  nanoseconds delay = equipDelay(content, item);
  // A swap takes both delays: 2 seconds for the new item and 1.5 for the old one make 3.5.
  if (occupant) delay += equipDelay(content, *occupant);
  client.equipment = box<equipmentMove>::of(equipmentMove{.itemID = item.ID,
                                                          .source = source,
                                                          .destination = destination,
                                                          .requestedSlot = requested,
                                                          .replacedID = occupant ? occupant->ID : 0,
                                                          .sourceBag = 0,
                                                          .readyAt = now + delay});
  return {};
}

// Handles only the clients in `part`; a due move of another client stays pending until a step
// whose slice includes it.
void advanceEquipment(server& zone, wallTime now, actionSlice part) {
  combatOutbox outbox;
  // Collected first, so no move is completed while the zone's client table is being walked, and
  // the shared pointers keep the clients alive until their turn.
  std::vector<std::shared_ptr<worldClient>> due;
  for (const auto& [id, client] : zone.clients)
    if (client && client->equipment && client->equipment->readyAt <= now && part.has(client->id)) due.push_back(client);
  for (const auto& client : due) {
    // Copied and cleared before the work starts, so a move is tried once, whether it succeeds or
    // not.
    const equipmentMove move = *client->equipment;
    client->equipment.reset();
    completeEquipment(zone, client, move, now, outbox);
  }
  sendCombatUpdates(zone, outbox);
}

}  // namespace qv
