// The reload of an ammunition weapon: units move from an ammunition stack in
// the inventory into the wielded weapon as one item-store change, and the
// next attack waits for the reload.
#include "combat/fights.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"
#include "combat/handlers.hpp"
#include "gamedata/load.hpp"
#include "items/equipment.hpp"
#include "items/inventory.hpp"
#include "items/item_templates.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "world/character_record.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/output.hpp"
#include "world/world_services.hpp"
#include "world/acting_player.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace qv {

namespace {

constexpr std::size_t reloadLength = 56;
constexpr std::uint32_t reloadUse = 5;
constexpr std::uint32_t inventoryContainer = 104;
constexpr std::uint32_t equipmentContainer = 101;
constexpr std::uint32_t weaponSlot = 6;

// Keeps a stat that is absent apart from one that is 0, which the checks on ammunition type and
// item class depend on.
std::optional<std::int32_t> firstStat(const Item* record, std::uint32_t stat) {
  if (!recordHasStat(record, stat)) return std::nullopt;
  return recordStat(record, stat);
}

}  // namespace

// A reload ends in one of three ways before it succeeds. A wrong length or a failed store returns
// an error, a message that is not a current reload of this player is dropped without an answer,
// and a reload the rules forbid is answered through `refuse`.
error handleReload(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  if (message.size() != reloadLength) return errorf("invalid reload request length");
  const auto word = [&](std::size_t at) { return getU32(message, at); };
  if (word(0) != useMessage || word(16) != 0 || word(24) != reloadUse || word(28) > 1 ||
      word(32) != characterIdentity || word(36) != client->id)
    return {};
  const std::shared_ptr<character> held =
      actingPlayer(zone, client, requiredState::layout | requiredState::ready | requiredState::alive);
  if (!held) return {};
  if (word(4) != characterIdentity || word(8) != client->id) return {};
  const std::uint32_t sequence = word(20);
  // Sequence numbers must rise: after 7, another 7 or a 6 is dropped. The number is recorded
  // before the remaining checks, so a refused reload uses it up too.
  if (sequence <= client->useSequence) return {};
  client->useSequence = sequence;

  character& player = *held;
  const wallTime now = zone.clock->wallNow();
  // The reply repeats the request from byte 16 on, so its first word is the request's word 16.
  // That word becomes 2 for a refusal and is set to 1 once the reload is stored.
  std::array<std::uint8_t, reloadLength - 16> reply{};
  std::copy(message.begin() + 16, message.end(), reply.begin());
  putU32(reply, 0, 2);
  const auto refuse = [&] {
    return send(*client, messagePacket(useMessage, characterIdentity, player.id, reply), now);
  };

  if (!player.inventory) return refuse();
  const gameContent& content = gameTables(zone);
  const auto& items = player.inventory->Items;
  const auto weapon =
      std::ranges::find_if(items, [&](const ownedItem& i) { return i.Slot == weaponSlot && usesAmmo(content, i); });
  // The stack must lie in the inventory's own slot range as well as in the slot the request names,
  // so worn items cannot serve as ammunition.
  const auto ammunition = std::ranges::find_if(items, [&](const ownedItem& i) {
    return i.Type == plainItemIdentity && i.Slot >= firstInventorySlot &&
           i.Slot < firstInventorySlot + inventorySlotCount && i.Slot == word(44);
  });
  if (weapon == items.end() || ammunition == items.end() || word(40) != inventoryContainer) return refuse();
  // Nothing else that is pending on the client may overlap the reload, and an earlier reload must
  // have run out.
  if (client->trade || client->equipment || client->nanoCast || now < client->reloadUntil || ridesVehicle(player))
    return refuse();
  const Item* ammunitionRecord = content.item(ammunition->Template);
  const auto ammunitionType = firstStat(ammunitionRecord, ammoTypeStat);
  const auto weaponType = firstStat(templateDefinition(content, *weapon), ammoTypeStat);
  if (!ammunitionType || !weaponType || *ammunitionType != *weaponType) return refuse();
  // The request may name the weapon by its equipment slot or by its own identity.
  const bool named = (word(48) == equipmentContainer && word(52) == weaponSlot) ||
                     (word(48) == weaponIdentity && word(52) == weapon->ID);
  if (!named) return refuse();
  // A record without an item class passes; one with a class other than 0 does not.
  if (const auto itemClass = firstStat(ammunitionRecord, itemClassStat); itemClass && *itemClass != 0) return refuse();
  const auto clip = static_cast<std::uint32_t>(templateStat(content, *weapon, maxEnergyStat));
  if (weapon->Ammo >= clip) return refuse();

  // The check above keeps the subtraction from wrapping. With a clip of 30, 12 units loaded and a
  // stack of 10, all 10 move, leaving 22 loaded and an empty stack.
  const std::uint32_t moved = std::min<std::uint32_t>(clip - weapon->Ammo, ammunition->Count);
  // The edit is made on a copy, so a failed write leaves the live inventory as it was. The
  // iterators point into the live list, hence the indices, which are valid for the copy as well.
  playerInventory inventory = *player.inventory;
  auto& edited = inventory.Items;
  const std::size_t weaponAt = static_cast<std::size_t>(weapon - items.begin());
  const std::size_t ammunitionAt = static_cast<std::size_t>(ammunition - items.begin());
  edited[weaponAt].Ammo += moved;
  edited[ammunitionAt].Count = static_cast<std::uint16_t>(edited[ammunitionAt].Count - moved);
  // Both items are copied out before the erase, which shifts the later entries; the result packet
  // still needs the emptied stack's slot.
  const ownedItem loaded = edited[weaponAt];
  const ownedItem stack = edited[ammunitionAt];
  if (stack.Count == 0) edited.erase(edited.begin() + static_cast<std::ptrdiff_t>(ammunitionAt));

  // The stat counts hundredths of a second: 250 gives 2500 ms.
  const auto delay = std::chrono::milliseconds(std::int64_t{templateStat(content, loaded, rechargeStat)} * 10);
  const wallTime reloaded = now + delay;
  character next = player;
  next.inventory = box<playerInventory>::of(inventory);
  // In a fight with a recharge still running, the reload is added to it: 1 s left and a 2.5 s
  // reload make 3.5 s. Otherwise the recharge lasts at least until the reload ends, and in a fight
  // the next attack comes one attack delay after that.
  if (next.fighting != 0 && now < next.rechargeUntil) {
    next.rechargeUntil += delay;
    next.nextAttack += delay;
  } else {
    next.rechargeUntil = std::max(next.rechargeUntil, reloaded);
    if (next.fighting != 0) next.nextAttack = next.rechargeUntil + attackDelays(zone, next).first;
  }

  auto store = itemStoreOf(zone, player, inventory);
  if (!store) return store.error();
  // The whole character goes into the same store change, so the new attack times are written along
  // with the items.
  store->edited.push_back(next);
  if (error err = writeItemStore(zone, std::move(*store))) return err;

  // The write stored the copy's whole record.
  const characterRecord stored = record(*zone.statTables, next);
  next.savedProfile = stored.Profile;
  next.savedPosition = editor(stored.Position);
  next.savedVitals = stored.Vitals;
  // The live player changes only here, after the write succeeded; each earlier return leaves the
  // character untouched.
  player = std::move(next);
  client->reloadUntil = reloaded;
  putU32(reply, 0, 1);
  std::array<std::uint8_t, 28> result{};
  // The last word is 1 when the stack was used up and its item removed.
  const std::array<std::uint32_t, 7> words{
      inventoryContainer, stack.Slot, loaded.Type, loaded.ID, stack.Count, loaded.Ammo, stack.Count == 0 ? 1u : 0u};
  for (std::size_t i = 0; i < words.size(); ++i) putU32(result, 4 * i, words[i]);
  const auto shown = messagePacket(reloadResultMessage, characterIdentity, player.id, result);
  broadcast(zone, player.playfield, player.id, shown);
  return sendAll(*client, {messagePacket(useMessage, characterIdentity, player.id, reply), shown}, now);
}

}  // namespace qv
