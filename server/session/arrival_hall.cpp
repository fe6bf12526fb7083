/*
 * Lets a character without a side leave the arrival hall through an exit or an NPC.
 * leaveArrivalHall first proves that the request fits where the character stands, then builds a
 * changed copy with the new side, position and starting items, and finally has that copy replace
 * the live character. Until that last call the live character is not modified, so each earlier
 * return leaves it as it was. An empty text covers both success and a request that does not apply.
 */
#include "session/arrival_hall.hpp"

#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "geometry/terrain.hpp"
#include "items/inventory.hpp"
#include "movement/integration.hpp"
#include "npc_rules/dialogue.hpp"
#include "npc_rules/npc_packets.hpp"
#include "session/appearance.hpp"
#include "session/replacement.hpp"
#include "gamedata/zone_links.hpp"
#include "session/zone_transfer.hpp"
#include "world/character_record.hpp"
#include "world/combat_outbox.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/acting_player.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

namespace qv {

namespace {

// The side sits in bits 9 and 10 of the appearance word, so side 2 is stored as 0x400.
constexpr std::uint16_t sideBits = 3u << 9;
// What the player gets per side.
const std::array<std::vector<std::uint32_t>, 3> startingItems{{{116697}, {116696, 96358}, {116693, 99719, 29426}}};

constexpr std::string_view busyText = "Finish your current trade before leaving the Arrival Hall.";
constexpr std::string_view fullText =
    "Make room in your inventory for your starting map and equipment, then try leaving again.";

float squaredDistance(const vec3& a, const vec3& b) {
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// The lowest general inventory slot not in use; 94 when all are.
std::uint32_t freeSlot(const playerInventory& inv) {
  for (std::uint32_t slot = firstInventorySlot; slot < firstInventorySlot + inventorySlotCount; ++slot) {
    if (std::ranges::none_of(inv.Items, [slot](const ownedItem& i) { return i.Slot == slot; })) return slot;
  }
  return firstInventorySlot + inventorySlotCount;
}

}  // namespace

std::optional<std::uint16_t> arrivalHallExit(const vec3& at) {
  for (std::uint16_t i = 0; i < arrivalHallExits.size(); ++i) {
    // Squared distance 4 is a radius of 2 units. Neighbouring exits lie more than 9 units apart,
    // so at most one can match.
    if (squaredDistance(at, arrivalHallExits[i]) <= 4) return i;
  }
  return std::nullopt;
}

result<std::string> leaveArrivalHall(server& zone, const std::shared_ptr<worldClient>& client, std::uint32_t npc,
                                     std::uint16_t side) {
  const auto found = actingPlayer(zone, client);
  if (!found) return std::string();
  character& live = *found;
  // A character that already has a side is turned away, which keeps the starting items from being
  // handed out a second time.
  if (live.playfield != arrivalHallPlayfield || (live.appearance & sideBits) != 0) {
    return std::string();
  }
  // The stored position can lag behind a moving player, so a copy is advanced to the present and
  // used for the distance tests. The live character is not advanced, and one that follows a target
  // is tested where it is stored.
  character predicted = live;
  if (predicted.followTarget == 0 && predicted.movement) {
    advanceMovement(movementTablesOf(zone), predicted, zone.clock->wallNow());
  }
  std::optional<std::uint16_t> matched;
  if (npc == 0) {
    matched = arrivalHallExit(predicted.position);
  } else {
    const auto other = zone.characters.find(npc);
    if (other == zone.characters.end() || !other->second || !other->second->npc ||
        other->second->playfield != arrivalHallPlayfield || !client->npcs.contains(npc)) {
      return std::string();
    }
    matched = arrivalHallSide(other->second->npcDefinitionID);
    // An NPC more than 10 units away clears the match, and the next test then ends the request.
    if (matched && squaredDistance(other->second->position, predicted.position) > 100) matched.reset();
  }
  // The requested side must equal the one found from the exit or NPC. From here on side also
  // indexes startingItems, so this test has to stay ahead of that use.
  if (!matched || *matched != side) return std::string();
  if (client->trade || client->equipment || client->shop) return std::string(busyText);

  if (!zone.zoneLinks || !zone.terrain) return fail(error("the starting positions are not loaded"));
  auto start = startingPosition(*zone.zoneLinks, *zone.terrain, side);
  if (!start) return fail(start.error());

  character moved = live;
  // Clears both side bits before setting the new ones: 0x00C1 with side 2 becomes 0x04C1.
  moved.appearance = static_cast<std::uint16_t>((live.appearance & ~sideBits) | (side << 9));
  moved.playfield = start->playfield;
  moved.position = start->position;
  moved.rotation = start->rotation;
  moved.returnDoor = start->returnDoor;
  playerInventory inventory = live.inventory ? *live.inventory : playerInventory{};

  const std::vector<std::uint32_t>& templates = startingItems[side];
  if (!zone.identities) return fail(error("the world has no item identities"));
  // Takes one run of consecutive ids, as many as there are templates. Side 2 has three, so its
  // items get first, first + 1 and first + 2.
  auto first = reserveItems(*zone.identities, zone.nextItem, static_cast<std::uint32_t>(templates.size()));
  if (!first) return fail(first.error());
  const gameContent& content = gameTables(zone);
  std::uint32_t next = *first;
  for (const std::uint32_t templateID : templates) {
    // Searches the copy that already contains the items added in earlier rounds, so two starting
    // items cannot land in the same slot.
    const std::uint32_t slot = freeSlot(inventory);
    // Leaving here drops the copied inventory, so the player does not end up with part of the
    // equipment.
    if (slot >= firstInventorySlot + inventorySlotCount) return std::string(fullText);
    const Item* record = content.item(templateID);
    if (!record) return fail(errorf("starting item template {} is missing", templateID));
    inventory.Items.push_back(ownedItem{.ID = next,
                                        .Type = record->Kind(),
                                        .Template = templateID,
                                        .Quality = record->Quality.value_or(0),
                                        .Slot = slot,
                                        .Count = 1,
                                        .Ammo = 0});
    inventory.LastID = std::max(inventory.LastID, next);
    ++next;
  }
  moved.inventory = box<playerInventory>::of(std::move(inventory));

  // Must come before the replacement, because that call moves the character and its inventory
  // away.
  auto store = itemStoreOf(zone, live, *moved.inventory);
  if (!store) return fail(store.error());
  replacementSteps steps;
  // Ends the client's open dialogue as a step of the replacement, writing to the same outbox.
  steps.beforeReplace = [&client](combatOutbox& outbox) { endDialogue(client, outbox); };
  if (error err = replaceLivePlayer(zone, live, std::move(moved), std::move(*store), steps)) return fail(err);
  return std::string();
}

}  // namespace qv
