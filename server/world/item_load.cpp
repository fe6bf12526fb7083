#include "world/item_load.hpp"

#include "database/value_forms.hpp"
#include "items/item_tables.hpp"
#include "npc/npc_types.hpp"
#include "world/item_commit.hpp"

#include <fmt/format.h>

namespace qv {

namespace {

std::string generalLabel(std::uint32_t slot) {
  return fmt::format("inventory_slot_{}", slot - (firstInventorySlot - 1));
}

// A player's references before its items are routed: every label empty.
characterItemReferences freshReferences() { return references(playerInventory{}); }

struct locationRow {
  std::uint32_t item = 0;
  itemPlacement placement;
  bool corpseExists = false;
};

result<locationRow> scanLocation(const statement& row) {
  locationRow out;
  std::optional<std::uint32_t> player, bank, backpack, corpse, mission, resource;
  std::optional<std::string> reclaim;
  itemPlacement& p = out.placement;
  if (auto err = row.scan(out.item, player, bank, backpack, corpse, mission, resource, p.Position[0], p.Position[1],
                          p.Position[2], p.Slot, reclaim, out.corpseExists))
    return fail(err);
  p.Player = player.value_or(0);
  p.Bank = bank.value_or(0);
  p.Backpack = backpack.value_or(0);
  p.Corpse = corpse.value_or(0);
  p.Mission = mission.value_or(0);
  p.Resource = resource.value_or(0);
  p.ReclaimAt = reclaim.value_or("");
  return out;
}

}  // namespace

result<itemStore> readItems(server& s) {
  s.itemPlacements.clear();
  if (!s.db) return fail(databaseClosed());
  database& db = *s.db;
  const gameContent& content = gameTables(s);
  static const std::map<std::uint32_t, worldResource> noResources;
  const auto& resources = s.worldResources ? *s.worldResources : noResources;

  itemStore store;
  auto last = db.queryValue<std::uint32_t>("SELECT last_item_id FROM world WHERE id=1");
  if (!last) return fail(last.error());
  store.LastID = last->value_or(0);

  error err = db.forEach("SELECT resource_id FROM resource_depletions", [&](const statement& row) -> error {
    auto id = row.column<std::uint32_t>(0);
    if (!id) return id.error();
    if (!resources.contains(*id)) return errorf("unknown depleted resource {}", *id);
    store.DepletedResources[*id] = true;
    return {};
  });
  if (err) return fail(err);

  err = db.forEach("SELECT id, type, template, quality, count, ammo FROM items", [&](const statement& row) -> error {
    std::uint32_t id = 0;
    itemRecord r;
    if (auto e = row.scan(id, r.Type, r.Template, r.Quality, r.Count, r.Ammo)) return e;
    if (isPortableContainer(content, r.Type, r.Template)) r.Slots = emptyItemSlots(containerSlotCount);
    store.Items[id] = std::move(r);
    return {};
  });
  if (err) return fail(err);

  err = db.forEach(
      "SELECT id, credits, map_options, map_area_1, map_area_2, clan_tokens, syndicate_tokens FROM players",
      [&](const statement& row) -> error {
        std::uint32_t id = 0;
        characterItemReferences refs = freshReferences();
        if (auto e = row.scan(id, refs.Credits, refs.MapFlags[0], refs.MapFlags[1], refs.MapFlags[2],
                              refs.ClanTokens, refs.SyndicateTokens))
          return e;
        store.Players[id] = std::move(refs);
        return {};
      });
  if (err) return fail(err);

  const auto playerRefs = [&](std::uint32_t id) -> characterItemReferences& {
    auto it = store.Players.find(id);
    if (it == store.Players.end()) it = store.Players.emplace(id, freshReferences()).first;
    return it->second;
  };

  err = db.forEach("SELECT player_id, nano_id FROM learned_nanos ORDER BY player_id, nano_id",
                   [&](const statement& row) -> error {
                     std::uint32_t player = 0, nano = 0;
                     if (auto e = row.scan(player, nano)) return e;
                     playerRefs(player).LearnedNanos.push_back(nano);
                     return {};
                   });
  if (err) return fail(err);

  err = db.forEach(
      "SELECT item_id, player_id, bank_player_id, backpack_id, corpse_id, mission_id, resource_id, position_x, "
      "position_y, position_z, slot, reclaim_at, EXISTS(SELECT 1 FROM npcs WHERE id=corpse_id AND has_corpse) "
      "FROM item_locations",
      [&](const statement& row) -> error {
        auto scanned = scanLocation(row);
        if (!scanned) return scanned.error();
        const std::uint32_t id = scanned->item;
        const itemPlacement& p = s.itemPlacements[id] = scanned->placement;
        if (p.Resource != 0) {
          if (!resources.contains(p.Resource)) return errorf("item {} has unknown world resource {}", id, p.Resource);
          store.WorldItems[id] = worldItem{.mission = 0, .resource = p.Resource, .position = p.Position};
        } else if (p.Mission != 0) {
          store.WorldItems[id] = worldItem{.mission = p.Mission, .resource = 0, .position = p.Position};
        } else if (p.Bank != 0) {
          playerRefs(p.Bank).Bank[fmt::format("slot_{}", p.Slot + 1)] = id;
        } else if (p.Player != 0) {
          characterItemReferences& refs = playerRefs(p.Player);
          if (!p.ReclaimAt.empty()) {
            auto at = parseRFC3339(p.ReclaimAt);
            if (!at) return at.error();
            refs.Reclaim.push_back(reclaimReference{id, generalLabel(p.Slot), *at});
          } else if (p.Slot < firstInventorySlot) {
            const auto label = equipmentSlotLabels().find(p.Slot);
            refs.Equipment[label == equipmentSlotLabels().end() ? std::string() : label->second] = id;
          } else {
            refs.Slots[generalLabel(p.Slot)] = id;
          }
        } else if (p.Backpack != 0) {
          auto container = store.Items.find(p.Backpack);
          if (container == store.Items.end() ||
              !isPortableContainer(content, container->second.Type, container->second.Template))
            return errorf("item {} lies in backpack {}, which is not a portable container", id, p.Backpack);
          container->second.Slots[fmt::format("slot_{}", p.Slot + 1)] = id;
        } else if (p.Corpse != 0) {
          auto r = store.Items.find(id);
          if (!scanned->corpseExists || r == store.Items.end())
            return errorf("item {} belongs to unknown corpse {}", id, p.Corpse);
          store.Corpses[p.Corpse].push_back(ownedItem{.ID = id, .Type = r->second.Type,
                                                      .Template = r->second.Template, .Quality = r->second.Quality,
                                                      .Slot = p.Slot, .Count = r->second.Count,
                                                      .Ammo = r->second.Ammo});
        }
        return {};
      });
  if (err) return fail(err);
  return store;
}

error loadItems(server& s) {
  auto store = readItems(s);
  if (!store) return store.error();
  const gameContent& content = gameTables(s);
  if (auto err = validate(content, *store)) return err;
  for (const auto& [id, refs] : store->Players) {
    auto player = s.characters.find(id);
    if (player == s.characters.end() || !player->second || player->second->npc)
      return errorf("inventory belongs to unknown player {}", id);
    auto inv = inventory(content, refs, store->Items, store->LastID);
    if (!inv) return inv.error();
    player->second->inventory = box<playerInventory>::of(std::move(*inv));
  }
  s.items = store->Items;
  s.nextItem = store->LastID;
  s.worldItems = store->WorldItems;
  s.depletedResources.clear();
  for (const auto& [resource, depleted] : store->DepletedResources)
    if (depleted) s.depletedResources.insert(resource);
  for (const auto& [id, loot] : store->Corpses) {
    auto npc = s.characters.find(id);
    if (npc != s.characters.end() && npc->second && npc->second->corpse) npc->second->corpse->items = loot;
  }
  return {};
}

}  // namespace qv
