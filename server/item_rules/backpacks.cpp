// Character actions on a slot of a backpack window: stack requests and
// deletion.
#include "gamedata/load.hpp"
#include "protocol/message_types.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/inventory_messages.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/sessions.hpp"
#include "protocol/bytes.hpp"
#include "world/output.hpp"

#include <algorithm>

namespace qv {

namespace {

constexpr std::uint32_t backpackPageCode = 107;
// Slots count from 0. Requests for a higher slot number are not treated as stack requests on this
// window.
constexpr std::uint32_t lastSlotOfBackpack = containerSlotCount - 1;

}  // namespace

// Finds the backpack that the window handle stands for, settles the cases in which the client must
// be closed or brought up to date, and leaves real stack changes to `changeStack`. An empty error
// means the request was dealt with or ignored; a request whose handle is unknown gets no answer.
error handleBackpackAction(server& zone, const std::shared_ptr<worldClient>& client,
                           std::span<const std::uint8_t> message) {
  if (!client->target) return {};
  const auto found = zone.characters.find(client->id);
  if (found == zone.characters.end() || !found->second || !found->second->inventory) return {};
  character& c = *found->second;
  const gameContent& content = gameTables(zone);
  const wallTime now = zone.clock->wallNow();
  const std::uint32_t action = getU32(message, 16);
  // The upper 16 bits are the window handle and the lower 16 the slot: 0x00030005 is slot 5 of
  // window 3.
  const std::uint32_t reference = getU32(message, 24);
  const std::uint32_t slot = reference & 0xFFFF;
  const auto named = client->backpacks.find(reference >> 16);
  if (named == client->backpacks.end() || !named->second) return {};
  const std::shared_ptr<openContainer> handle = named->second;
  const std::uint32_t container = handle->id;
  // A handle alone is not enough: the backpack must still lie among the character's own items, so
  // one that has since left them is ignored.
  if (std::ranges::none_of(c.inventory->Items, [&](const ownedItem& i) {
        return i.ID == container && isPortableContainer(content, i.Type, i.Template);
      }))
    return {};
  // The handle is marked closed but stays in the map, so a late split request on it still finds it
  // and is answered by the branch below.
  const auto closeWindow = [&] {
    handle->open = false;
    return send(*client, backpackClosePacket(client->id, container), now);
  };

  if (!handle->open) {
    if (action != splitStackAction || slot > lastSlotOfBackpack) return {};
    return send(*client, backpackClosePacket(client->id, container), now);
  }

  // Stands in for a backpack without an entry in `Containers`, so that `inside` can refer to a
  // list either way.
  static const std::vector<ownedItem> empty;
  const auto contents = c.inventory->Containers.find(container);
  const std::vector<ownedItem>& inside = contents == c.inventory->Containers.end() ? empty : contents->second;
  const auto at = std::ranges::find(inside, slot, &ownedItem::Slot);
  const bool held = at != inside.end();

  // A split that can't be done, because of a pending equipment change, an empty slot or an item
  // that doesn't stack, closes the window instead of being ignored.
  if (action == splitStackAction && slot <= lastSlotOfBackpack &&
      (client->equipment || !held || !isStackableItem(content, at->Type, at->Template)))
    return closeWindow();
  if (client->equipment)
    return action == splitStackAction ? syncStackPage(zone, client, backpackPageCode, container) : error{};
  if (action == joinStackAction && getU32(message, 28) == backpackPageCode && slot <= lastSlotOfBackpack) {
    const std::uint32_t target = getU32(message, 32);
    if ((target & 0xFFFF) <= lastSlotOfBackpack && (target >> 16) == (reference >> 16)) {
      const auto other = std::ranges::find(inside, target & 0xFFFF, &ownedItem::Slot);
      const bool otherHeld = other != inside.end();
      // Exactly one of the two slots holds an item, so there is nothing to join. If the item
      // stacks, the client is told of the refusal and then sent the page again. With both slots
      // filled the request goes on to `changeStack`.
      if (held != otherHeld) {
        const ownedItem& only = held ? *at : *other;
        if (isStackableItem(content, only.Type, only.Template)) {
          if (error err = send(
                  *client, characterActionPacket(client->id, {refuseSlotAction, backpackPageCode, target, 0, 0}), now))
            return err;
          return syncStackPage(zone, client, backpackPageCode, container);
        }
      }
    }
  }
  if (!held) return action == splitStackAction ? syncStackPage(zone, client, backpackPageCode, container) : error{};

  // The position in the list, not the slot number; the two differ as soon as a lower slot is empty
  // or the list is not in slot order.
  const std::size_t index = static_cast<std::size_t>(at - inside.begin());
  if (action == splitStackAction || action == joinStackAction) return changeStack(zone, client, message, index);
  if (action != emptySlotAction) return {};
  // A copy, because the deletion message needs the item after the save, when `at` may no longer
  // point to it.
  const ownedItem item = *at;
  if (!acceptsDeleteTemplates(content, item, getU32(message, 28), getU32(message, 32))) return {};
  // The change is made on a copy and the deletion is sent only once the save has succeeded, so a
  // failed save tells the client nothing.
  playerInventory next = *c.inventory;
  std::vector<ownedItem>& list = next.Containers[container];
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
  if (list.empty()) next.Containers.erase(container);
  if (error err = saveInventory(zone, c, std::move(next))) return err;
  const std::vector<ownedItem> deleted{item};
  return sendItemDeletion(zone, *client, message, deleted);
}

// Forgets the handles without sending anything; later requests that name them are ignored.
void closeBackpacks(worldClient& client) { client.backpacks.clear(); }

}  // namespace qv
