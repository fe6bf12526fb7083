// One zone's share of a mission retirement: the prepare step that stages
// everything on copies and the apply step that installs it after the commit,
// and the single-zone retire operation and expiry built from them.
#include "mission_rules/mission_retirement.hpp"
#include "protocol/message_types.hpp"

#include "combat/fights.hpp"
#include "database/bans.hpp"
#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "geometry/scene_geometry.hpp"
#include "item_rules/bank.hpp"
#include "item_rules/corpse_loot.hpp"
#include "item_rules/description_packets.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/shops.hpp"
#include "item_rules/trade_items.hpp"
#include "items/inventory.hpp"
#include "mission_rules/mission_travel.hpp"
#include "missions/accepted_mission.hpp"
#include "npc/npc_types.hpp"
#include "npc_rules/navigation_workers.hpp"
#include "npc_rules/pets.hpp"
#include "protocol/message_packet.hpp"
#include "item_rules/player_trade.hpp"
#include "item_rules/reclaim.hpp"
#include "session/interactions.hpp"
#include "session/replacement.hpp"
#include "session/zone_transfer.hpp"
#include "task/log.hpp"
#include "world/character_record.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/login_admissions.hpp"
#include "world/npc_restore.hpp"
#include "world/world_runtime.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

// Container codes for the item-removed action, one for each place an item can vanish from on the
// client.
constexpr std::uint32_t retiredFromInventory = 104, retiredFromBank = 105, retiredFromReclaim = 106,
                        retiredFromBackpack = 107;
constexpr std::uint32_t retiredShopAction = 2;

// What the prepare step decided and the apply step installs; private to one
// retirement.
struct retirementState {
  // An own copy, so the apply step does not depend on the caller's mission. The primary part of a
  // completion marks it completed.
  acceptedMission mission;
  bool completed = false;
  bool primary = false;
  // Ids to strip from inventories, corpses and records: the credentials and, on a completion, the
  // objective.
  std::set<std::uint32_t> removed;
  // Staged inventories by character id. A later stage replaces an earlier copy of the same player,
  // and the apply step installs each one whole.
  std::map<std::uint32_t, playerInventory> inventories;
  std::vector<std::shared_ptr<worldClient>> shops;
  std::vector<std::shared_ptr<playerTrade>> trades;
  // One list for each connection, filled by both the prepare and the apply step and moved to the
  // outbox near the end of the latter.
  std::vector<std::pair<std::shared_ptr<worldClient>, std::vector<sharedPacket>>> queued;
  std::set<std::uint32_t> missionNPCs;
  // Corpses that stay but lost an item, so the apply step can bring their loot windows up to date.
  std::set<std::uint32_t> touchedCorpses;
  itemStore store;
  std::shared_ptr<itemWrite> write;
  bool applied = false;

  void queue(const std::shared_ptr<worldClient>& client, std::vector<std::uint8_t> packet) {
    queue(client, sharePacket(std::move(packet)));
  }
  // A connection has a single list here, so its messages keep the order in which they were queued;
  // its first message opens the list.
  void queue(const std::shared_ptr<worldClient>& client, sharedPacket shared) {
    for (auto& [to, list] : queued)
      if (to == client) {
        list.push_back(std::move(shared));
        return;
      }
    queued.push_back({client, {std::move(shared)}});
  }
};

bool inRetiredWorld(const character& c, const acceptedMission& m) { return c.playfield == m.world; }

std::shared_ptr<worldClient> clientOf(const server& zone, std::uint32_t id) {
  const auto it = zone.clients.find(id);
  return it == zone.clients.end() ? nullptr : it->second;
}

// Answers null for an unknown id, an empty entry, an NPC or a character without an inventory. The
// pointer leads into live state, so callers copy the inventory before they change it.
const playerInventory* liveInventory(const server& zone, std::uint32_t id) {
  const auto it = zone.characters.find(id);
  if (it == zone.characters.end() || !it->second || it->second->npc || !it->second->inventory) return nullptr;
  return it->second->inventory.get();
}

bool offersRemoved(const std::map<std::uint32_t, ownedItem>& offered, const std::set<std::uint32_t>& removed) {
  return std::ranges::any_of(offered, [&](const auto& e) { return removed.contains(e.second.ID); });
}

// The item-removed action for one place the client sees.
std::vector<std::uint8_t> retiredItemPacket(std::uint32_t player, std::uint32_t container, std::uint32_t slot) {
  return characterActionPacket(player, {emptySlotAction, container, slot, 0, 0});
}

// Step 9.1: what the owner's client is told disappears, in the order items,
// bank, backpacks, reclaim list.
void queueRemovedItems(retirementState& st, const std::shared_ptr<worldClient>& client, std::uint32_t owner,
                       const playerInventory& inv) {
  for (const auto& item : inv.Items)
    if (st.removed.contains(item.ID)) st.queue(client, retiredItemPacket(owner, retiredFromInventory, item.Slot));
  // The bank is reported only while the client's bank field is set; dropRemovedItems clears the
  // items from it either way.
  if (client->bank)
    for (const auto& item : inv.Bank)
      if (st.removed.contains(item.ID)) st.queue(client, retiredItemPacket(owner, retiredFromBank, item.Slot));
  // A backpack item is addressed by handle and slot in one number, with the handle above the low
  // 16 bits: handle 3 and slot 5 give 3 * 65536 + 5 = 196613.
  for (const auto& [handle, backpack] : client->backpacks) {
    if (!backpack) continue;
    const auto contents = inv.Containers.find(backpack->id);
    if (contents == inv.Containers.end()) continue;
    for (const auto& item : contents->second)
      if (st.removed.contains(item.ID))
        st.queue(client, retiredItemPacket(owner, retiredFromBackpack, (handle << 16) | (item.Slot & 0xFFFF)));
  }
  // Reclaim entries are addressed by their place in the client's list, not by a slot of the item:
  // the third entry is removed as slot 2.
  if (client->reclaimItems)
    for (std::size_t j = 0; j < client->reclaimItems->size(); ++j)
      if (st.removed.contains((*client->reclaimItems)[j]))
        st.queue(client, retiredItemPacket(owner, retiredFromReclaim, static_cast<std::uint32_t>(j)));
}

void dropRemovedItems(playerInventory& inv, const std::set<std::uint32_t>& removed) {
  const auto gone = [&](const ownedItem& i) { return removed.contains(i.ID); };
  std::erase_if(inv.Items, gone);
  std::erase_if(inv.Bank, gone);
  std::erase_if(inv.Reclaim, [&](const reclaimItem& r) { return removed.contains(r.Item.ID); });
  for (auto& [id, contents] : inv.Containers) std::erase_if(contents, gone);
}

// Container records carry every label, empty or not, as the item write expects.
void normaliseContainerLabels(const gameContent& content, itemStore& store) {
  for (auto& [id, r] : store.Items) {
    if (!isPortableContainer(content, r.Type, r.Template)) continue;
    // Starts from a set of empty labels and lays the record's own over it, so a label the record
    // lacks ends up present with no item.
    slotLabelMap labels = emptyItemSlots(containerSlotCount);
    for (auto& [label, item] : r.Slots) labels[label] = item;
    r.Slots = std::move(labels);
  }
}

result<missionTeleports> applyRetirement(server& zone, retirementState& st, combatOutbox& outbox);

}  // namespace

// The order matters. Holders are collected first, then shop and trade sessions replace those
// copies with restored ones, then the store is trimmed to match the final inventories, and players
// moved out of the world take those inventories along. An error return discards the staged state.
result<missionRetirementPart> prepareMissionRetirement(server& zone, bool completed,
                                                       const std::set<std::uint32_t>& credentials, bool primary,
                                                       const acceptedMission& mission) {
  const gameContent& content = gameTables(zone);
  auto st = std::make_shared<retirementState>();
  st->mission = mission;
  st->completed = completed;
  st->primary = primary;
  // Refers to the copy in the shared state, the same one the apply step reads.
  const acceptedMission& m = st->mission;

  // 1-3: what goes, and every player who holds any of it.
  st->removed = credentials;
  // An objective of 0 stands for no item, so nothing is added for it.
  if (completed && m.objective != 0) st->removed.insert(m.objective);
  // The owner is staged even when holding none of the removed items, because the credits and the
  // reward go into this copy. If the owner has no live inventory in this zone, no entry is made
  // and step 9 pays nothing here.
  if (completed)
    if (const playerInventory* inv = liveInventory(zone, m.owner)) st->inventories[m.owner] = *inv;
  for (const auto& [id, c] : zone.characters) {
    if (!c || c->npc || !c->inventory) continue;
    if (std::ranges::any_of(allItems(*c->inventory), [&](const ownedItem& i) { return st->removed.contains(i.ID); }))
      st->inventories[id] = *c->inventory;
  }

  // 4: shop sessions holding a removed item, or standing in a world that goes.
  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->shop) continue;
    const auto self = zone.characters.find(client->id);
    if (self == zone.characters.end() || !self->second || !self->second->inventory) continue;
    // Only an abandonment or expiry takes the world away; on a completion a shop session matters
    // just for the items it offers.
    const bool inside = !completed && inRetiredWorld(*self->second, m);
    if (!inside && !offersRemoved(client->shop->items, st->removed)) continue;
    st->shops.push_back(client);
    // Taken from the live inventory again, with the offered goods put back, and it replaces any
    // plain copy made above. Removed items among those goods are dropped at step 9 with the rest.
    playerInventory inv = *self->second->inventory;
    const auto keys = tradeSlots(client->shop->items);
    restoredTradeInventory(client->shop->items, keys, inv);
    st->inventories[client->id] = std::move(inv);
  }

  // 5: player trades, each recorded once.
  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->trade) continue;
    const std::shared_ptr<playerTrade> trade = client->trade;
    // Both partners point at the same trade, so the walk meets it twice when both are connected to
    // this zone; the second meeting is skipped.
    if (std::ranges::find(st->trades, trade) != st->trades.end()) continue;
    bool cancel = offersRemoved(trade->items[0], st->removed) || offersRemoved(trade->items[1], st->removed);
    // One partner standing in the vanishing world is enough to cancel the trade for both.
    if (!cancel && !completed)
      for (const std::uint32_t side : trade->ids) {
        const auto c = zone.characters.find(side);
        if (c != zone.characters.end() && c->second && inRetiredWorld(*c->second, m)) cancel = true;
      }
    if (!cancel) continue;
    st->trades.push_back(trade);
    for (std::size_t side = 0; side < 2; ++side) {
      const playerInventory* live = liveInventory(zone, trade->ids[side]);
      // A partner without a live inventory in this zone has nothing to restore here; the other
      // side is still staged.
      if (!live) continue;
      playerInventory inv = *live;
      const auto keys = tradeSlots(trade->items[side]);
      restoredTradeInventory(trade->items[side], keys, inv);
      st->inventories[trade->ids[side]] = std::move(inv);
    }
  }

  // 6: the cancellation messages.
  for (const auto& client : st->shops)
    st->queue(client, shopTradePacket(characterIdentity, client->id, retiredShopAction, {0, 0}, {0, 0}));
  for (const auto& trade : st->trades) {
    for (std::size_t side = 0; side < 2; ++side) {
      const auto client = trade->clients[side].lock();
      if (!client) continue;
      st->queue(client, shopTradePacket(characterIdentity, trade->ids[0], retiredShopAction, {0, 0}, {0, 0}));
      // The partner's offer is cleared by count, from firstInventorySlot up: three offered items
      // clear that slot and the two after it.
      const std::size_t other = 1 - side;
      for (std::uint32_t j = 0; j < trade->items[other].size(); ++j)
        st->queue(client, retiredItemPacket(trade->ids[other], retiredFromInventory, firstInventorySlot + j));
    }
  }

  // 7: the zone's items as they stand.
  auto store = itemStoreOf(zone, character{}, playerInventory{});
  if (!store) return fail(store.error());
  st->store = std::move(*store);
  itemStore& s = st->store;
  // Refilled at step 9, so the list names just the players whose inventories were staged.
  s.inventoryPlayers.clear();

  // 8: the mission world's NPCs and what their corpses hold.
  if (!completed) {
    for (const auto& [id, c] : zone.characters)
      if (c && c->npc && inRetiredWorld(*c, m)) st->missionNPCs.insert(id);
    // NPCs held as saved state count too. The ids form a set, so one that is both live and saved
    // is entered once.
    if (zone.savedNPCs)
      for (const auto& [id, saved] : *zone.savedNPCs)
        if (saved.State.Character.Position.Playfield == m.world) st->missionNPCs.insert(id);
    for (auto corpse = s.Corpses.begin(); corpse != s.Corpses.end();) {
      if (!st->missionNPCs.contains(corpse->first)) {
        ++corpse;
        continue;
      }
      // The item records go together with the corpse. Contents are erased before their container,
      // because the container's record is what names them.
      for (const auto& item : corpse->second) {
        if (const auto r = s.Items.find(item.ID); r != s.Items.end()) {
          for (const auto& [label, inside] : r->second.Slots)
            if (inside) s.Items.erase(*inside);
          s.Items.erase(item.ID);
        }
      }
      corpse = s.Corpses.erase(corpse);
    }
  }

  // 9: each changed inventory without the removed items, the owner paid.
  const MissionTemplate& d = m.offer.definition;
  for (auto& [owner, inv] : st->inventories) {
    const auto client = clientOf(zone, owner);
    // Must come before the drop, while the removed items still have slots to report. A player
    // without a connection is changed without messages.
    if (client) queueRemovedItems(*st, client, owner, inv);
    dropRemovedItems(inv, st->removed);
    if (completed && owner == m.owner) {
      inv.Credits += d.Credits;  // the handler checked the credit limit
      if (d.RewardItem != 0) {
        if (!zone.identities) return fail(error("the world has no item identities"));
        auto id = reserveItems(*zone.identities, zone.nextItem, 1);
        if (!id) return fail(id.error());
        // Store and inventory both take the new id as their last one, so the staged copies agree
        // with each other.
        s.LastID = *id;
        inv.LastID = *id;
        const Item* reward = content.item(d.RewardItem);
        // Looks for the lowest free slot after the drop, so a slot freed by a key or the objective
        // can be used again. With the first two slots taken, the reward goes into the third.
        std::uint32_t slot = firstInventorySlot;
        while (std::ranges::any_of(inv.Items, [&](const ownedItem& i) { return i.Slot == slot; })) ++slot;
        const ownedItem made{.ID = *id,
                             .Type = reward ? reward->Kind() : 0,
                             .Template = d.RewardItem,
                             .Quality = d.RewardQuality,
                             .Slot = slot,
                             .Count = 1,
                             .Ammo = 0};
        inv.Items.push_back(made);
        s.Items[made.ID] = recordItem(content, made, {});
        // Queued after this connection's removals, so a reused slot is emptied on the client
        // before the reward fills it.
        if (client) {
          const auto c = zone.characters.find(owner);
          if (c != zone.characters.end() && c->second)
            st->queue(client, inventoryAdditionPacket(zone, *c->second, made));
        }
      }
    }
    s.Players[owner] = references(inv);
    s.inventoryPlayers.push_back(owner);
  }

  // 10-12: no label, corpse or record keeps a removed item.
  for (auto& [id, r] : s.Items)
    for (auto& [label, inside] : r.Slots)
      if (inside && st->removed.contains(*inside)) inside.reset();
  // Covers the corpses still in the store. Those that lose something are remembered; untouched
  // ones need no refresh.
  for (auto& [corpse, loot] : s.Corpses) {
    if (std::erase_if(loot, [&](const ownedItem& i) { return st->removed.contains(i.ID); }) != 0)
      st->touchedCorpses.insert(corpse);
  }
  for (const std::uint32_t id : st->removed) s.Items.erase(id);

  // 13: the mission row's change, and for an abandonment or expiry the world
  // emptied of its objective and its players.
  if (completed) {
    // One part alone carries the change of the row; a part that is not primary leaves
    // updatedMission as it was.
    if (primary) {
      st->mission.completed = true;
      s.updatedMission = std::make_shared<acceptedMission>(st->mission);
    }
  } else {
    // World items are matched by mission id, not by playfield, and each item's record is erased
    // along with its placement.
    for (auto item = s.WorldItems.begin(); item != s.WorldItems.end();) {
      if (item->second.mission != m.id) {
        ++item;
        continue;
      }
      s.Items.erase(item->first);
      item = s.WorldItems.erase(item);
    }
    const statContent& tables = *zone.statTables;
    for (const auto& [id, c] : zone.characters) {
      if (!c || c->npc || !inRetiredWorld(*c, m)) continue;
      const character& live = *c;
      // The character is rebuilt from the record missionReturn answers, and keepLiveState then
      // takes the live character into account before the replacement is staged. The live one stays
      // as it is until the apply step.
      auto outside = missionReturn(zone, live, m);
      if (!outside) return fail(outside.error());
      character moved = characterOf(tables, *outside);
      // This player may also have lost keys above. The staged inventory has to win, or the moved
      // character would bring the removed items back.
      const auto changed = st->inventories.find(id);
      if (changed != st->inventories.end()) moved.inventory = box<playerInventory>::of(changed->second);
      else moved.inventory = live.inventory;
      keepLiveState(live, moved, rebuiltFrom::userData);
      stageReplacement(zone, live, moved, s);
    }
    // Set for every part of an abandonment or expiry; the write of a part that is not primary
    // loses it again below.
    s.removedMission = std::make_shared<acceptedMission>(st->mission);
  }

  // 14-16: checked and turned into the write.
  if (error err = validate(content, s)) return fail(err);
  normaliseContainerLabels(content, s);
  auto prepared = prepareItemWrite(zone, s);
  if (!prepared) return fail(prepared.error());
  // Shared by the part and the state: the caller commits it through the part, and the apply step
  // installs the same object.
  st->write = std::make_shared<itemWrite>(std::move(*prepared));
  // Only the write is changed, not the store, so the removal of the row is left to the primary
  // part's write.
  if (!primary) st->write->removedMission.reset();

  missionRetirementPart part;
  part.write = st->write;
  // The zone is captured by reference and has to outlive the part. The state is held by shared
  // pointer, so copies of the part share one applied flag and cannot each run.
  part.apply = [&zone, st](combatOutbox& outbox) -> result<missionTeleports> {
    if (st->applied) return fail(error("mission retirement applied twice"));
    // Set before the work starts, so an apply step that failed cannot be run a second time either.
    st->applied = true;
    return applyRetirement(zone, *st, outbox);
  };
  return part;
}

namespace {

// Installs the staged state after the commit. Messages about vanishing things are queued while the
// players still stand in the old world, then the players are replaced, then the world is torn
// down, and the transfers come last. Moving the teardown ahead of the replacement would remove the
// world under players still in it.
result<missionTeleports> applyRetirement(server& zone, retirementState& st, combatOutbox& outbox) {
  const acceptedMission& m = st.mission;
  const wallTime now = zone.clock->wallNow();

  // 1-4: the committed write, the new inventories, the sessions that ended.
  if (error err = applyItemWrite(zone, st.store, *st.write)) return fail(err);
  // Characters that left the zone since the prepare step are passed over.
  for (auto& [id, inv] : st.inventories) {
    const auto c = zone.characters.find(id);
    if (c != zone.characters.end() && c->second) c->second->inventory = box<playerInventory>::of(inv);
  }
  for (const auto& client : st.shops) endInteractions(zone, *client, interactionEnd::retiredFromShop);
  // The session is ended only if the client still points at this very trade; one that has moved on
  // to another trade keeps it.
  for (const auto& trade : st.trades)
    for (const auto& side : trade->clients)
      if (const auto client = side.lock(); client && client->trade == trade)
        endInteractions(zone, *client, interactionEnd::retiredFromTrade);

  // The loot windows on the world's corpses, closed or refreshed, go out with
  // each connection's other messages below, in their place.
  combatOutbox lootWindows;
  corpsesChanged(zone, st.missionNPCs, st.touchedCorpses, lootWindows);

  // 5: what each connection sees disappear.
  for (const auto& [id, client] : zone.clients) {
    if (!client) continue;
    const auto self = zone.characters.find(client->id);
    // Read before step 8 moves the players, so those who still stand in the world are told that
    // its doors go.
    const bool inside = self != zone.characters.end() && self->second && inRetiredWorld(*self->second, m);
    if (!st.completed && inside)
      for (const missionDoor& door : m.doors) st.queue(client, messagePacket(removalMessage, doorIdentity, door.id));
    for (auto& packet : takeQueued(lootWindows, *client)) st.queue(client, std::move(packet));
    // Collected first, because the loop below erases from client->npcs and must not walk that
    // container at the same time.
    std::vector<std::uint32_t> shown;
    for (const std::uint32_t npc : client->npcs)
      if (st.missionNPCs.contains(npc)) shown.push_back(npc);
    for (const std::uint32_t npc : shown) {
      client->npcs.erase(npc);
      // Each id is removed both as a character and as a corpse, since missionNPCs does not record
      // which of the two the client was shown.
      st.queue(client, messagePacket(removalMessage, characterIdentity, npc));
      st.queue(client, messagePacket(removalMessage, corpseIdentity, npc));
    }
    // The prepare step used positions in this list to address the removals, so the entries may go
    // only after that.
    forgetReclaimItems(*client, st.removed);
  }

  // 6: the mission leaves the expiry list and, from the primary zone, the
  // world's catalog.
  if (!st.completed) {
    // A completed mission stays listed and its world stays up until its time comes; expireMissions
    // then ends it through this same branch.
    std::erase_if(zone.missionExpiry, [&](const auto& e) { return e && e->id == m.id; });
    if (st.primary && zone.world) {
      missionChange change{m, true, {}};
      // Copied out first, because the change is moved into the send and must not be read
      // afterwards.
      const qv::signal done = change.done;
      if (!zone.world->missionChanges.send(std::move(change))) done.wait();
    }
  }

  // 7: the queued messages of connections that can take them.
  for (auto& [client, packets] : st.queued) {
    // Messages for a connection that is not ready or still loading are dropped, not kept for
    // later.
    if (!client->ready || client->loading) continue;
    for (auto& p : packets) queuePacket(outbox, client, std::move(p));
  }

  // 8: the players moved out of the mission world.
  const statContent& tables = *zone.statTables;
  missionTeleports teleports;
  for (character& moved : st.store.edited) {
    markStored(tables, moved);
    const auto live = zone.characters.find(moved.id);
    if (live == zone.characters.end() || !live->second) continue;
    // Without a client in the answer there is no teleport to send, but the character is still
    // transferred at step 11.
    const auto client = replaceUser(zone, *live->second, moved, outbox);
    if (!client) continue;
    // Built after the replacement, so the packets describe the player at the new place.
    const auto [teleport, redirect] = teleportPackets(zone, userDataOf(tables, *live->second));
    // The reconnect the redirect asks for is admitted once, as for any teleport.
    if (!client->stream && zone.loginAdmissions) zone.loginAdmissions->record(moved.id, peerIP(client->remoteAddress));
    teleports.push_back({client, {sharePacket(teleport), sharePacket(redirect)}});
  }

  // 9: the owner's journal loses the mission.
  if (const auto owner = zone.characters.find(m.owner); owner != zone.characters.end() && owner->second)
    std::erase_if(owner->second->missions, [&](const auto& e) { return e && e->id == m.id; });

  // 10: an abandoned or expired mission's world is torn down here.
  if (!st.completed) {
    // Only a zone whose own playfield is the mission world records the mission as retired; a zone
    // hosting it among others just clears it out.
    if (zone.zone && zone.playfield == m.world) zone.retiredMission = std::make_shared<acceptedMission>(m);
    for (const std::uint32_t id : st.missionNPCs) {
      cancelCombat(zone, id, outbox);
      const auto c = zone.characters.find(id);
      if (c != zone.characters.end() && c->second && c->second->pet) {
        // A pointer of its own keeps the pet alive during removePet, even if its entry leaves the
        // character map.
        const std::shared_ptr<character> pet = c->second;
        removePet(zone, *pet, now, outbox);
      } else {
        removeNPC(zone, id);
        zone.fighting.erase(id);
      }
    }
    zone.mobileNPCs.erase(m.world);
    // Nothing may still plan in the scene removed below.
    stopNavigation(zone, m.world);
    // These lists are filtered by the playfield of the character they hold, so entries whose id is
    // not in missionNPCs go as well. A respawn left behind would bring an NPC into a world that is
    // gone.
    const auto inWorld = [&](const std::shared_ptr<character>& c) { return c && c->playfield == m.world; };
    std::erase_if(zone.npcRespawns, [&](const npcRespawn& r) { return inWorld(r.npc); });
    std::erase_if(zone.corpseExpiry, inWorld);
    std::erase_if(zone.petExpiry, inWorld);
    if (zone.geometry) zone.geometry->removeMission(m.world);
  }

  // 11: each moved player goes to the zone of its new playfield.
  for (const character& moved : st.store.edited) {
    const auto live = zone.characters.find(moved.id);
    if (live == zone.characters.end() || !live->second) continue;
    // Holds the character through the transfer, even if the call takes it out of the zone's map.
    const std::shared_ptr<character> held = live->second;
    if (error err = transferPlayer(zone, *held)) return fail(err);
  }
  return teleports;
}

}  // namespace

result<missionTeleports> endMission(server& zone, bool completed, combatOutbox& outbox,
                                    const acceptedMission& mission) {
  if (!zone.db) return fail(error("the world has no database"));
  auto credentials = missionCredentials(*zone.db, mission.id);
  if (!credentials) return fail(credentials.error());
  // Primary, because a zone on its own has no other part that could change the mission row.
  auto part = prepareMissionRetirement(zone, completed, *credentials, true, mission);
  if (!part) return fail(part.error());
  // The commit has to succeed before apply runs, since apply installs in memory what the database
  // is then known to hold.
  if (error err = commitWrite(zone, *part->write)) return fail(err);
  return part->apply(outbox);
}

missionRetireOperation zoneRetireOperation(server& zone) {
  // Keeps a reference to the zone, which has to outlive the returned operation.
  return [&zone](bool completed, combatOutbox& outbox, const acceptedMission& mission) {
    return endMission(zone, completed, outbox, mission);
  };
}

error expireMissions(server& zone, wallTime now, combatOutbox& outbox) {
  // Walks by index because endMission erases from this list. With A, B and C listed and only B
  // due, B is retired at index 1, C slides into its place and is looked at next without a step
  // forward.
  for (std::size_t i = 0; i < zone.missionExpiry.size();) {
    // A shared pointer of its own keeps the entry alive past its erasure and lets the end of the
    // loop test whether it is still in place.
    const std::shared_ptr<acceptedMission> entry = zone.missionExpiry[i];
    if (!entry || now < entry->expiresAt) {
      ++i;
      continue;
    }
    const acceptedMission mission = *entry;
    // Passes false even for a completed mission: its reward is already paid, and what is left is
    // to clear the world and remove the row.
    auto teleports = endMission(zone, false, outbox, mission);
    if (!teleports) return teleports.error();
    std::shared_ptr<worldClient> owner;
    // The owner is looked for among the moved players first, because the transfer may already have
    // taken that connection out of zone.clients.
    for (const auto& [client, packets] : *teleports)
      if (client && client->id == mission.owner) owner = client;
    // A moved owner gets the notice whatever its ready and loading flags say by now; others must
    // be ready and not loading.
    const bool moved = owner != nullptr;
    if (!owner) owner = clientOf(zone, mission.owner);
    // A completed mission that runs out has already been told of.
    if (!mission.completed && owner && ((owner->ready && !owner->loading) || moved))
      queuePacket(outbox, owner, sharePacket(missionExpiryPacket(mission.owner, mission.id)));
    // Queued after the notice, so a moved owner hears of the expiry before the redirect to another
    // place.
    for (const auto& [client, packets] : *teleports)
      for (const auto& p : packets) queuePacket(outbox, client, p);
    // The apply step took the mission out of the list; the walk goes on at
    // the same place.
    if (i < zone.missionExpiry.size() && zone.missionExpiry[i] == entry) ++i;
  }
  return {};
}

}  // namespace qv
