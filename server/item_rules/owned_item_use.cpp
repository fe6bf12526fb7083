// The use of an item the player owns: routed to the feature the item
// belongs to, or else the opening and closing of a container's window.
#include "gamedata/load.hpp"
#include "item_rules/bank.hpp"
#include "item_rules/description_packets.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/item_uses.hpp"
#include "item_rules/use_message.hpp"
#include "items/equipment.hpp"
#include "world/output.hpp"
#include "world/acting_player.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <optional>

namespace qv {

namespace {

constexpr std::uint32_t snakeJabTemplate = 117610;
constexpr std::uint32_t engineerShellTemplate = 43328;
constexpr std::uint32_t portableClinicTemplate = 43552;
constexpr std::uint32_t teachingCrystalTemplate = 43330;
constexpr std::uint32_t basicCrystalTemplate = 28778;
// Slots in a backpack count from 0, so the last one is one less than their number.
constexpr std::uint32_t lastBackpackSlot = containerSlotCount - 1;
// The last slot that belongs to the general inventory, for use with the inclusive slotWithin.
constexpr std::uint32_t lastGeneralSlot = firstInventorySlot + inventorySlotCount - 1;
constexpr std::uint8_t wornWhere = 102;
constexpr std::uint8_t carriedWhere = 104;

// Both ends belong to the range.
bool slotWithin(std::uint32_t v, std::uint32_t low, std::uint32_t high) { return v >= low && v <= high; }

// The features that know an item by its template's shape, in the order they
// are asked; none when no feature claims it.
std::optional<error> useByShape(server& zone, const std::shared_ptr<worldClient>& client, const ownedItem& item,
                                std::size_t index, std::span<const std::uint8_t> message) {
  const gameContent& content = gameTables(zone);
  // Each shape test returns what it read from the record, and the handler receives it instead of
  // reading the record again. The first match wins, so the order matters for an item that fits two
  // shapes.
  if (auto stat = tokenUpload(content, item)) return uploadToken(zone, client, index, message, *stat);
  if (auto flags = mapUpload(content, item)) return uploadMap(zone, client, index, message, *flags);
  if (auto kit = resourceKit(content, item)) return useResourceKit(zone, client, index, message, *kit);
  // The teaching crystal is asked for by template because learnNano accepts it whatever its record
  // looks like. learnNano works out the program itself, so none is passed on.
  if (item.Template == teachingCrystalTemplate || nanoCrystalProgram(zone, item.Template) != 0)
    return learnNano(zone, client, index, message);
  return std::nullopt;
}

// An item in a backpack slot: the first feature that takes it; the remote
// bank takes (and refuses) every other item.
error useBackpackItem(server& zone, const std::shared_ptr<worldClient>& client, const ownedItem& item,
                      std::size_t index, std::span<const std::uint8_t> message) {
  // Fixed templates come before the shape tests. The index passed on counts within the backpack's
  // contents, not within the general item list.
  switch (item.Template) {
    case snakeJabTemplate:
      return useSnakeJab(zone, client, item, message);
    case engineerShellTemplate:
      return useEngineerShell(zone, client, index, message);
    case portableClinicTemplate:
      return useClinic(zone, client, index, message);
    default:
      break;
  }
  if (auto used = useByShape(zone, client, item, index, message)) return *used;
  return useRemoteBank(zone, client, item, message);
}

// An item in the general inventory or the weapon hand with a use of its
// own; none when the item has none (it may be a container to open).
std::optional<error> useCarriedItem(server& zone, const std::shared_ptr<worldClient>& client, const ownedItem& item,
                                    std::size_t index, std::span<const std::uint8_t> message) {
  // Unlike in a backpack, the remote bank is reached here by its own template alone. An unclaimed
  // item yields nullopt, and the caller can go on to treat it as a container.
  switch (item.Template) {
    // The basic crystal goes to learnNano without a shape test, so if its record does not qualify
    // the player gets learnNano's refusal.
    case basicCrystalTemplate:
    case teachingCrystalTemplate:
      return learnNano(zone, client, index, message);
    case engineerShellTemplate:
      return useEngineerShell(zone, client, index, message);
    case portableClinicTemplate:
      return useClinic(zone, client, index, message);
    case snakeJabTemplate:
      return useSnakeJab(zone, client, item, message);
    case remoteBankTemplate:
      return useRemoteBank(zone, client, item, message);
    default:
      return useByShape(zone, client, item, index, message);
  }
}

// Opens or closes the window of a carried container; the first open of a
// container takes the lowest free handle and describes the container.
error toggleContainer(server& zone, worldClient& client, const character& c, const ownedItem& container,
                      std::span<const std::uint8_t> message) {
  const wallTime now = zone.clock->wallNow();
  if (error err = sendUseReply(zone, client, message, true)) return err;
  // Gives inside something lasting to refer to when the container has no entry, which means it is
  // empty.
  static const std::vector<ownedItem> empty;
  const auto contents = c.inventory->Containers.find(container.ID);
  const std::vector<ownedItem>& inside = contents == c.inventory->Containers.end() ? empty : contents->second;
  // A container opened before keeps its entry and handle while closed. Reopening it therefore
  // sends the contents under the old handle, without describing the container again.
  for (auto& [handle, open] : client.backpacks) {
    if (!open || open->id != container.ID) continue;
    open->open = !open->open;
    if (!open->open) return send(client, backpackClosePacket(client.id, container.ID), now);
    return send(client, backpackInventoryPacket(zone, client.id, container.ID, handle, inside), now);
  }
  // Handles start at 1: with 1 and 3 taken, the new one is 2. Later use messages carry the handle
  // in the upper half of their target.
  std::uint32_t handle = 1;
  while (client.backpacks.contains(handle)) ++handle;
  client.backpacks[handle] = std::make_shared<openContainer>(openContainer{.id = container.ID, .open = true});
  // Slots below the general inventory are equipment slots, and the description has to say on which
  // page the container lies.
  const std::uint8_t where = container.Slot < firstInventorySlot ? wornWhere : carriedWhere;
  if (error err = send(client, backpackPacket(gameTables(zone), client.id, c.playfield, container, where), now))
    return err;
  return send(client, backpackInventoryPacket(zone, client.id, container.ID, handle, inside), now);
}

}  // namespace

// Works in two passes over the kind of use. The first looks for an item with a use of its own, and
// the second treats the target as a container to open or close. Malformed or stale requests are
// dropped without an answer, while a well-formed request that cannot be met gets a negative reply.
error handleOwnedItemUse(server& zone, const std::shared_ptr<worldClient>& client,
                         std::span<const std::uint8_t> message) {
  if (!client->target) return {};
  const auto user = actingPlayer(zone, client);
  if (!user || !useWordsHold(*client, message, true)) return {};
  if (!takeUseSequence(*client, message)) return {};
  // Comes after takeUseSequence, so a use refused during a trade has still gone through the
  // sequence check.
  if (client->trade || client->equipment) return sendUseReply(zone, *client, message, false);

  character& c = *user;
  // Created here because the references below need an inventory to point into.
  if (!c.inventory) c.inventory = box<playerInventory>::of();
  const gameContent& content = gameTables(zone);
  const std::uint32_t kind = useKind(message);
  const std::uint32_t target = useTarget(message);
  const std::vector<ownedItem>& items = c.inventory->Items;
  // Finds a carried item by ID, provided its template is a portable container. An equal ID alone
  // is not enough.
  const auto carriedContainer = [&](std::uint32_t id) {
    return std::ranges::find_if(
        items, [&](const ownedItem& i) { return i.ID == id && isPortableContainer(content, i.Type, i.Template); });
  };

  switch (kind) {
    case useOfBackpackSlot: {
      // The target packs the backpack's handle above its slot: 0x00020005 is slot 5 of the
      // backpack with handle 2.
      const auto handle = client->backpacks.find(target >> 16);
      const std::uint32_t slot = target & 0xFFFF;
      if (handle == client->backpacks.end() || !handle->second || slot > lastBackpackSlot) return {};
      const std::uint32_t container = handle->second->id;
      // An entry in backpacks does not prove that the player still has the container, so it is
      // looked up among the carried items again.
      if (carriedContainer(container) == items.end()) return {};
      static const std::vector<ownedItem> empty;
      const auto contents = c.inventory->Containers.find(container);
      const std::vector<ownedItem>& inside = contents == c.inventory->Containers.end() ? empty : contents->second;
      const auto at = std::ranges::find(inside, slot, &ownedItem::Slot);
      if (at == inside.end()) {
        // An empty slot gets the refusal and also an action packet with both template words 0.
        if (error err = sendUseReply(zone, *client, message, false)) return err;
        return send(*client, characterActionPacket(client->id, {emptySlotAction, useOfBackpackSlot, target, 0, 0}),
                    zone.clock->wallNow());
      }
      // Copied, because the handler may replace the inventory that at points into.
      const ownedItem item = *at;
      return useBackpackItem(zone, client, item, static_cast<std::size_t>(at - inside.begin()), message);
    }
    case useOfInventory:
    case useOfWeaponsPage: {
      // Any slot of the general inventory qualifies, but on the weapons page just the weapon hand,
      // and there a wieldable weapon.
      const auto at = std::ranges::find_if(items, [&](const ownedItem& i) {
        if (i.Slot != target) return false;
        return kind == useOfInventory ? slotWithin(i.Slot, firstInventorySlot, lastGeneralSlot)
                                      : i.Slot == weaponHandSlot && isWieldableWeapon(content, i);
      });
      if (at != items.end()) {
        const ownedItem item = *at;
        // An empty result means that no handler ran, so items still refers to the same list in the
        // second pass.
        if (auto used = useCarriedItem(zone, client, item, static_cast<std::size_t>(at - items.begin()), message))
          return *used;
      }
      break;
    }
    default:
      break;
  }

  // Opening and closing a container.
  auto container = items.end();
  switch (kind) {
    case useOfWeaponsPage: {
      const auto held = std::ranges::find(items, target, &ownedItem::Slot);
      // An item that fits its weapon slot ends in the refusal below; a wrong slot or an empty one
      // is dropped silently. The test against end comes before the dereference.
      if (!slotWithin(target, 1, 15) || held == items.end() || !fitsEquipmentSlot(content, *held, target)) return {};
      break;  // no container is wielded
    }
    case useOfInventory:
    case useOfArmorPage:
      // A slot outside the page gets no answer, whereas a valid slot without a container leads to
      // the refusal below.
      if (kind == useOfInventory ? !slotWithin(target, firstInventorySlot, lastGeneralSlot)
                                 : !slotWithin(target, 16, 31))
        return {};
      container = std::ranges::find_if(items, [&](const ownedItem& i) {
        return i.Slot == target && isPortableContainer(content, i.Type, i.Template);
      });
      break;
    case containerIdentity:
      // Here the target is the container's own ID and not a slot.
      container = carriedContainer(target);
      break;
    default:
      return {};
  }
  if (container == items.end()) return sendUseReply(zone, *client, message, false);
  // Copied so that the container stays valid independently of the item list.
  const ownedItem opened = *container;
  return toggleContainer(zone, *client, c, opened, message);
}

}  // namespace qv
