// Tradeskill combinations: one item of the general inventory dropped onto
// another (character action 81) makes the recipe's result in one inventory
// save. The key copier is handed to the mission rules first.
#include "database/identities.hpp"
#include "protocol/message_types.hpp"
#include "gamedata/load.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/sessions.hpp"
#include "items/item_templates.hpp"
#include "mission_rules/key_copier.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "item_rules/player_trade.hpp"
#include "world/character_stats.hpp"
#include "world/output.hpp"
#include "world/acting_player.hpp"

#include <algorithm>

namespace qv {

namespace {

// The last word read lies at offset 32, so the exact length check covers the fixed reads below.
constexpr std::size_t combinationLength = 36;
constexpr std::uint32_t noRecipeReason = 2;
constexpr std::uint32_t skillTooLowReason = 32;
constexpr std::uint32_t combinationPage = 104;
constexpr std::uint32_t lastCombinationSlot = firstInventorySlot + inventorySlotCount - 1;

bool generalSlot(std::uint32_t slot) { return slot >= firstInventorySlot && slot <= lastCombinationSlot; }

// An input must be a plain instance of its template: no stack, no
// interpolated quality.
bool plainInput(const gameContent& content, const ownedItem& item) {
  // The quality must equal the record's own, so an item whose quality lies between two templates
  // is refused, as is a stack of two.
  const Item* record = content.item(item.Template);
  return record && item.Type == record->Kind() && item.Quality == recordQuality(record) && item.Count == 1;
}

}  // namespace

// A wrong length is an error, while wrong fixed words or slots are ignored without an answer. A
// missing recipe or a low skill is answered with a refusal. This handler leaves the inventory
// alone until the save, and builds its success messages after it.
error handleItemCombination(server& zone, const std::shared_ptr<worldClient>& client,
                            std::span<const std::uint8_t> message) {
  if (message.size() != combinationLength) return error("invalid item combination length");
  // Held: a save may replace the table's entry.
  const std::shared_ptr<character> held =
      actingPlayer(zone, client, requiredState::layout | requiredState::ready | requiredState::alive);
  if (!held || client->equipment) return {};
  if (getU32(message, 4) != characterIdentity || getU32(message, 8) != client->id ||
      getU32(message, 16) != combineAction || getU32(message, 20) != combinationPage ||
      getU32(message, 28) != combinationPage)
    return {};
  // An open trade or shop is aborted instead of combining; the player has to send the combination
  // again afterwards.
  if (client->trade) return abortPlayerTrade(zone, *client);
  if (client->shop) return abortShop(zone, *client);

  character& c = *held;
  if (!c.inventory) return {};
  const std::uint32_t firstSlot = getU32(message, 24), secondSlot = getU32(message, 32);
  // Equal slots are refused because one item would otherwise serve as both inputs.
  if (!generalSlot(firstSlot) || !generalSlot(secondSlot) || firstSlot == secondSlot) return {};
  const std::vector<ownedItem>& items = c.inventory->Items;
  const auto first = std::ranges::find(items, firstSlot, &ownedItem::Slot);
  const auto second = std::ranges::find(items, secondSlot, &ownedItem::Slot);
  if (first == items.end() || second == items.end()) return {};
  // Copies are taken because the iterators point into the live inventory, which the save may
  // replace, and both inputs are still read for the messages after it.
  const ownedItem a = *first, b = *second;
  // This comes before the recipe lookup and looks at the first item alone; a key copier in the
  // second slot goes on to the recipes.
  if (a.Template == keyCopierTemplate) return copyMissionKey(zone, client, a, b);

  const gameContent& content = gameTables(zone);
  const wallTime now = zone.clock->wallNow();
  const ItemCombination* recipe = nullptr;
  // The lookup is ordered: the first slot's template selects the inner table and the second slot's
  // template the recipe. Swapping the two items finds a result only if the tables hold that order
  // as well.
  if (auto byFirst = content.ItemCombinations.find(a.Template); byFirst != content.ItemCombinations.end())
    if (auto bySecond = byFirst->second.find(b.Template); bySecond != byFirst->second.end()) recipe = &bySecond->second;
  if (!recipe) return send(*client, characterActionPacket(c.id, {refusalAction, noRecipeReason, 0, 0, 0}), now);
  // Because this follows the recipe check, a stack without a recipe gets the refusal, while a
  // stack with one is ignored silently.
  if (!plainInput(content, a) || !plainInput(content, b)) return {};
  for (const auto& [stat, minimum] : recipe->Skills) {
    const statValue v = effectiveStat(*zone.statTables, c, stat);
    // An unknown stat fails like one that is too low. Both numbers are widened to 64 bits so they
    // compare by value. The first failing skill ends the loop, and its stat and minimum go into
    // the refusal.
    if (!v.known || std::int64_t{v.value} < std::int64_t{minimum})
      return send(*client, characterActionPacket(c.id, {refusalAction, skillTooLowReason, 0, stat, minimum}), now);
  }

  if (!zone.identities) return error("the world has no item identities");
  auto id = reserveItems(*zone.identities, zone.nextItem, 1);
  if (!id) return id.error();
  const Item* made = content.item(recipe->Result);
  if (!made) return errorf("item combination result {} has no record", recipe->Result);

  playerInventory next = *c.inventory;
  const std::array<const ownedItem*, 2> inputs{&a, &b};
  // Consume runs parallel to `inputs`: index 0 is the first slot's item, index 1 the second's.
  // Erasing before the slot search lets the result reuse a freed slot: if the item in 64 is
  // consumed, the result lands in 64.
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (recipe->Consume[i]) std::erase_if(next.Items, [&](const ownedItem& it) { return it.ID == inputs[i]->ID; });
  std::uint32_t slot = firstInventorySlot;
  while (std::ranges::any_of(next.Items, [&](const ownedItem& it) { return it.Slot == slot; })) ++slot;
  const ownedItem result{.ID = *id,
                         .Type = made->Kind(),
                         .Template = recipe->Result,
                         .Quality = recordQuality(made),
                         .Slot = slot,
                         .Count = 1,
                         .Ammo = 0};
  next.Items.push_back(result);
  next.LastID = *id;
  if (error err = saveInventory(zone, c, std::move(next))) return err;
  // The counter moves after a successful save, and the maximum keeps it from going backwards.
  zone.nextItem = std::max(zone.nextItem, *id);

  gameMessages out;
  // Removals are queued before the addition. An input that the recipe keeps produces no message.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!recipe->Consume[i]) continue;
    const auto [low, high] = templateIDs(content, *inputs[i]);
    out.push_back(characterActionPacket(c.id, {emptySlotAction, combinationPage, inputs[i]->Slot, low, high}));
  }
  const auto [low, high] = templateIDs(content, result);
  // The body holds the low template at 0, the high template at 4, the quality at 8 and a 1 at 12;
  // the chosen slot is not part of it.
  std::array<std::uint8_t, 16> body{};
  for (std::size_t i = 0; const std::uint32_t w : {low, high, result.Quality, 1u}) putU32(body, 4 * i++, w);
  out.push_back(messagePacket(inventoryAdditionMessage, characterIdentity, c.id, body));
  return sendAll(*client, out, now);
}

}  // namespace qv
