/*
 * Makes a second key for a mission from an existing one, and builds the packet that describes a
 * key. Copying goes from tests on the two items, through the database binding of the key to its
 * mission, to a changed copy of the inventory that is saved together with the new key's binding.
 * The character in memory takes that copy once the save has succeeded. The packet builder stands
 * apart and changes no state.
 */
#include "mission_rules/key_copier.hpp"
#include "protocol/message_types.hpp"

#include "database/identities.hpp"
#include "database/mission_rows.hpp"
#include "item_rules/equipment.hpp"
#include "items/item_templates.hpp"
#include "mission_rules/mission_world.hpp"
#include "missions/accepted_mission.hpp"
#include "missions/mission_store.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/output.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

// A stack of two or an item of another quality fails. The key made below passes, so a copy can be
// copied in turn.
bool plainSingle(const ownedItem& i) { return i.Quality == 1 && i.Count == 1; }

}  // namespace

error copyMissionKey(server& zone, const std::shared_ptr<worldClient>& client, const ownedItem& copier,
                     const ownedItem& key) {
  const auto self = zone.characters.find(client->id);
  if (self == zone.characters.end() || !self->second || !self->second->inventory) return {};
  // Held: the save may replace the table's entry.
  const std::shared_ptr<character> held = self->second;
  character& c = *held;
  const wallTime now = zone.clock->wallNow();
  const auto refuse = [&] { return send(*client, characterActionPacket(c.id, {refusalAction, 2, 0, 0, 0}), now); };

  if (copier.Type != keyCopierIdentity || !plainSingle(copier) || key.Type != missionKeyIdentity ||
      key.Template != missionKeyTemplate || !plainSingle(key))
    return refuse();
  if (!zone.db) return error("the world has no database");
  auto bound = keyMission(*zone.db, key.ID);
  if (!bound) return bound.error();
  // No binding means a key without a mission: the player is refused, while a failed lookup above
  // is returned as an error.
  if (!*bound) return refuse();
  auto mission = missionByID(zone, **bound);
  if (!mission) return mission.error();
  // The expiry instant itself already counts as expired.
  if (!*mission || (*mission)->completed || now >= (*mission)->expiresAt) return refuse();

  playerInventory inventory = *c.inventory;
  std::uint32_t slot = firstInventorySlot;
  for (; slot < firstInventorySlot + inventorySlotCount; ++slot)
    if (std::ranges::none_of(inventory.Items, [&](const ownedItem& i) { return i.Slot == slot; })) break;
  // The scan above stops at the lowest free slot, so reaching the end means the inventory is full.
  if (slot == firstInventorySlot + inventorySlotCount) return refuse();

  if (!zone.identities) return error("the world has no item identities");
  // Reserved after the last refusal, so a refused copy uses up no id.
  auto id = reserveItems(*zone.identities, zone.nextItem, 1);
  if (!id) return id.error();
  inventory.LastID = *id;
  inventory.Items.push_back(ownedItem{.ID = *id,
                                      .Type = missionKeyIdentity,
                                      .Template = missionKeyTemplate,
                                      .Quality = 1,
                                      .Slot = slot,
                                      .Count = 1,
                                      .Ammo = 0});
  auto store = itemStoreOf(zone, c, inventory);
  if (!store) return store.error();
  // Binds the new key straight to the mission, not to the key it came from, in the same store as
  // the inventory.
  store->copiedMissionKey = missionKeyBinding{*id, **bound};
  if (error err = writeItemStore(zone, std::move(*store))) return err;

  c.inventory = box<playerInventory>::of(std::move(inventory));
  std::array<std::uint8_t, 16> body{};
  const std::array<std::uint32_t, 4> added{missionKeyTemplate, missionKeyTemplate, 1, 1};
  for (std::size_t i = 0; i < added.size(); ++i) putU32(body, 4 * i, added[i]);
  return send(*client, messagePacket(inventoryAdditionMessage, characterIdentity, c.id, body), now);
}

bool isMissionKey(const ownedItem& item) {
  return item.Type == missionKeyIdentity && item.Template == missionKeyTemplate;
}

std::vector<std::uint8_t> missionKeyPacket(const gameContent& content, std::uint32_t owner, std::uint32_t playfield,
                                           const ownedItem& key, std::uint8_t container, std::string_view text) {
  const auto [low, high] = templateIDs(content, key);
  // The fixed part is 67 bytes: sixteen words and three single bytes. With the text "Key" the body
  // has 70 bytes and the length word says 4, as it counts the closing zero.
  packetWriter w(67 + text.size());
  w.u32(11);
  w.u32(characterIdentity);
  w.u32(owner);
  w.u32(playfield);
  w.u32(0);
  w.u32(0);
  w.u8(container);
  w.u8(static_cast<std::uint8_t>(key.Slot));
  w.u32(5045);
  w.u32(23);
  w.u32(key.Template);
  w.u32(701);
  w.u32(key.Quality);
  w.u32(702);
  w.u32(low);
  w.u32(703);
  w.u32(high);
  w.u32(static_cast<std::uint32_t>(text.size()) + 1);
  w.bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  w.u8(0);
  return messagePacket(itemDescriptionMessage, missionKeyIdentity, key.ID, w.written());
}

}  // namespace qv
