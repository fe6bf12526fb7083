// Item edits and assignments: what is their own. The owner road finds the
// task that holds the item (or the receiving player) and follows it when it
// moves; here the zone builds the change on a copy of its item state, commits
// it as one item write and only then changes its memory and the holding
// player.
#include "console/item_edit.hpp"

#include "console/forms.hpp"
#include "console/inventory_tables.hpp"
#include "console/item_admin.hpp"
#include "console/item_form.hpp"
#include "console/pages.hpp"
#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "items/item_tables.hpp"
#include "session/replacement.hpp"
#include "web/page.hpp"
#include "world/character_record.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <functional>

namespace qv {

namespace {

constexpr std::string_view invalidPropertiesText =
    "Invalid item properties; use the catalog type and authored quality or a reviewed family's quality range";
constexpr std::string_view notPlaceableText = "Item is already assigned or destination is not a free compatible slot";
constexpr std::string_view invalidAssignmentText = "Invalid item, owner or slot";

// The 303 to the item's page, into the buffered answer.
void redirectToItem(const server& zone, pageResponse& res, const pageRequest& req, std::uint32_t id) {
  writeRedirect(req, res, fmt::format("{}admin/items/{}", zone.baseURL, id), 303);
}

// The catalog's type, an authored quality, or one within the family's range.
bool validItemProperties(const gameContent& content, const itemRecord& r) {
  const Item* shown = content.item(r.Template);
  return shown && shown->Kind() == r.Type && content.ItemQualitySupported(r.Template, r.Quality);
}

// Adds what a second import read to the import a temporary zone was made of,
// so that the write checks both again.
void mergeImport(itemImport& into, const itemImport& more) {
  into.roots.insert(into.roots.end(), more.roots.begin(), more.roots.end());
  for (const auto& [id, r] : more.records) into.records.emplace(id, r);
  for (const auto& [id, p] : more.placements) into.placements.emplace(id, p);
}

// The live player that `id` names in this zone, or null.
std::shared_ptr<character> zonePlayer(const server& zone, std::uint32_t id) {
  const auto found = zone.characters.find(id);
  if (found == zone.characters.end() || !found->second || found->second->npc) return nullptr;
  return found->second;
}

// Commits the store with the player's rebuilt inventory and then puts the
// edited copy in the live player's place. Answers 400 for a stale import, 500 on any other failure.
bool commitWithPlayer(server& zone, pageResponse& res, itemStore store, const std::shared_ptr<character>& live) {
  // An imported item that another request took or changed meanwhile is the
  // request's to fix, like the import's own refusal; nothing was stored.
  const auto writeFailed = [&res](const error& err) {
    const bool stale = is(err, itemAlreadyAssigned()) || is(err, itemImportChanged());
    writePlainError(res, stale ? 400 : 500, err.message());
    return false;
  };
  if (!live) {
    const std::uint32_t lastID = store.LastID;
    if (error err = writeItemStore(zone, std::move(store))) return writeFailed(err);
    zone.nextItem = std::max(zone.nextItem, lastID);
    return true;
  }
  auto inv = inventory(gameTables(zone), store.Players[live->id], store.Items, store.LastID);
  if (!inv) {
    writePlainError(res, 500, inv.error().message());
    return false;
  }
  character edited = *live;
  edited.inventory = box<playerInventory>::of(std::move(*inv));
  if (error err = replaceLivePlayer(zone, *live, std::move(edited), std::move(store))) return writeFailed(err);
  return true;
}

// The store a change of `live`'s items starts from; the zone alone without a player.
result<itemStore> storeFor(const server& zone, const std::shared_ptr<character>& live) {
  if (live && live->inventory) return itemStoreOf(zone, *live, *live->inventory);
  return itemStoreOf(zone, character{}, playerInventory{});
}

}  // namespace

void editItemRecord(server& zone, pageResponse& res, const pageRequest& req, const itemEditRequest& edit,
                    const std::shared_ptr<itemImport>& handedIn) {
  const gameContent& content = gameTables(zone);
  const auto current = zone.items.find(edit.id);
  if (current == zone.items.end()) {
    writePlainError(res, 404, "404 page not found");
    return;
  }
  itemRecord edited = current->second;
  if (error err = readAdminFields(formFields(content, edited), edit.form)) {
    writePlainError(res, 400, err.message());
    return;
  }
  std::erase_if(edited.Slots, [](const auto& place) { return !place.second; });
  if (!validItemProperties(content, edited)) {
    writePlainError(res, 400, invalidPropertiesText);
    return;
  }

  std::vector<std::uint32_t> named;
  for (const auto& [label, held] : edited.Slots)
    if (held) named.push_back(*held);
  auto more = importRead(zone, named, edit.reads);
  if (!more) {
    writePlainError(res, 400, more.error().message());
    return;
  }
  std::shared_ptr<itemImport> imported = *more;
  if (handedIn) {
    if (*more) mergeImport(*handedIn, **more);
    imported = handedIn;
  }

  // Taken before the change: the player holding the item now.
  const auto locations = itemLocations(zone);
  const auto where = locations.find(edit.id);
  const std::uint32_t owner = where == locations.end() ? 0 : where->second.owner;
  const std::shared_ptr<character> live = owner == 0 ? nullptr : zonePlayer(zone, owner);

  auto store = storeFor(zone, live);
  if (!store) {
    writePlainError(res, 400, store.error().message());
    return;
  }
  includeImported(*store, imported);
  store->Items[edit.id] = edited;
  // A corpse keeps its loot as items of its own: they follow the record.
  for (auto& [npc, loot] : store->Corpses) {
    for (ownedItem& item : loot) {
      if (item.ID != edit.id) continue;
      item.Type = edited.Type;
      item.Template = edited.Template;
      item.Quality = edited.Quality;
      item.Count = edited.Count;
      item.Ammo = edited.Ammo;
    }
  }
  if (error err = validate(content, *store)) {
    writePlainError(res, 400, err.message());
    return;
  }
  if (!commitWithPlayer(zone, res, std::move(*store), live)) return;
  redirectToItem(zone, res, req, edit.id);
}

void assignItem(server& zone, pageResponse& res, const pageRequest& req, const itemEditRequest& edit) {
  const gameContent& content = gameTables(zone);
  const std::shared_ptr<character> live = zonePlayer(zone, edit.owner);
  if (!live) {
    writePlainError(res, 404, "404 page not found");
    return;
  }
  auto imported = importRead(zone, {edit.id}, edit.reads);
  if (!imported) {
    if (is(imported.error(), noRows())) {
      writePlainError(res, 404, "404 page not found");
    } else {
      writePlainError(res, 400, imported.error().message());
    }
    return;
  }
  const itemRecord& record = *imported ? (*imported)->records.at(edit.id) : zone.items.at(edit.id);
  const auto locations = itemLocations(zone);
  const auto where = locations.find(edit.id);
  const bool placed = where != locations.end() && !where->second.label.empty();
  const playerInventory carried = live->inventory ? *live->inventory : playerInventory{};
  const ownedItem item{.ID = edit.id,
                       .Type = record.Type,
                       .Template = record.Template,
                       .Quality = record.Quality,
                       .Count = record.Count,
                       .Ammo = record.Ammo};
  const std::vector<controlItemSlot> free = controlItemSlots(content, item, carried);
  if (placed || std::ranges::find(free, edit.destination) == free.end()) {
    writePlainError(res, 400, notPlaceableText);
    return;
  }

  auto store = storeFor(zone, live);
  if (!store) {
    writePlainError(res, 400, store.error().message());
    return;
  }
  includeImported(*store, *imported);
  if (edit.destination.bag != 0) {
    const auto container = store->Items.find(edit.destination.bag);
    if (container == store->Items.end()) {
      writePlainError(res, 400, notPlaceableText);
      return;
    }
    slotLabelMap places = container->second.Slots;
    places[fmt::format("slot_{}", edit.destination.slot + 1)] = edit.id;
    container->second.Slots = std::move(places);
  } else {
    characterItemReferences refs = references(carried);
    if (edit.destination.slot < firstInventorySlot) {
      const auto label = equipmentSlotLabels().find(edit.destination.slot);
      if (label == equipmentSlotLabels().end()) {
        writePlainError(res, 400, notPlaceableText);
        return;
      }
      refs.Equipment[label->second] = edit.id;
    } else {
      refs.Slots[fmt::format("inventory_slot_{}", edit.destination.slot - (firstInventorySlot - 1))] = edit.id;
    }
    store->Players[edit.owner] = std::move(refs);
  }
  if (error err = validate(content, *store)) {
    writePlainError(res, 400, err.message());
    return;
  }
  if (!commitWithPlayer(zone, res, std::move(*store), live)) return;
  redirectToItem(zone, res, req, edit.id);
}

std::optional<itemEditRequest> readItemEdit(const pageRequest& req, pageResponse& res, bool routed) {
  itemEditRequest edit;
  const auto id = decimalNumberOf(req.pathValue("item"));
  auto form = requestForm(req, {});
  edit.assign = form && form->get("action") == "assign";
  if (!edit.assign) {
    if (!id) {
      writePlainError(res, 400, "Invalid item");
      return std::nullopt;
    }
    if (!form) {
      writePlainError(res, 400, form.error().message());
      return std::nullopt;
    }
    edit.id = *id;
    edit.form = std::move(*form);
    return edit;
  }
  const auto owner = decimalNumberOf(form->get("owner"));
  // Routed to the receiving player's zone: an owner that is no player id
  // names no zone to ask.
  if (routed && !owner) {
    writePlainError(res, 400, "Invalid owner");
    return std::nullopt;
  }
  // The destination as the form lists it: "bag:slot", each number exactly as printed.
  std::optional<controlItemSlot> destination;
  const std::string_view text = form->get("destination");
  const auto colon = text.find(':');
  if (colon != std::string_view::npos) {
    const auto bag = decimalNumberOf(text.substr(0, colon));
    const auto slot = decimalNumberOf(text.substr(colon + 1));
    if (bag && slot && fmt::format("{}:{}", *bag, *slot) == text) destination = controlItemSlot{*bag, *slot};
  }
  if (!id || !owner || !destination) {
    writePlainError(res, 400, invalidAssignmentText);
    return std::nullopt;
  }
  edit.id = *id;
  edit.owner = *owner;
  edit.destination = *destination;
  return edit;
}

void readItemImports(const server& srv, itemEditRequest& edit) {
  std::vector<std::uint32_t> ids;
  if (edit.assign) {
    ids.push_back(edit.id);
  } else {
    // Every id a place of the form names, parsed as the form's place fields parse it.
    slotLabelMap named;
    for (const auto& [key, value] : edit.form.pairs()) {
      if (!key.starts_with("slots.")) continue;
      const playerFormField place{key, playerFormSlot{&named, key}};
      if (!place.parse(value) && named[key]) ids.push_back(*named[key]);
    }
  }
  edit.reads = readUnassignedEach(srv.db.get(), gameTables(srv), ids);
}

namespace {

// The edit of an item nobody holds, in the temporary zone of a world
// operation: the zone imports the item's root first. Placed by someone
// meanwhile: the owner is looked up again.
error editUnassigned(server& zone, pageResponse& res, const pageRequest& req, const itemEditRequest& edit,
                     std::uint32_t root) {
  auto imported = importItems(zone, {root});
  if (!imported && is(imported.error(), itemAlreadyAssigned())) return characterChangedZone();
  if (!imported && is(imported.error(), noRows())) {
    // Removed meanwhile: no such item any more.
    writePlainError(res, 404, "404 page not found");
    return {};
  }
  if (!imported) return imported.error();
  if (!*imported || !(*imported)->records.contains(edit.id)) return characterChangedZone();
  const itemImport& read = **imported;
  zone.items = read.records;
  zone.itemPlacements = read.placements;
  for (const auto& [held, r] : read.records) zone.nextItem = std::max(zone.nextItem, held);
  editItemRecord(zone, res, req, edit, *imported);
  return {};
}

// What an item edit asks of its owner: the edit of the item's holder, or the
// assignment in the receiving player's zone.
ownerRequest routeItemEdit(server& srv, const pageRequest& req, pageResponse& refusal) {
  auto read = readItemEdit(req, refusal, srv.world != nullptr);
  if (!read) return {};
  auto edit = std::make_shared<itemEditRequest>(std::move(*read));
  // Filled by `prepare` before the owner is asked, read only there afterwards.
  auto prepare = [s = &srv, edit] { readItemImports(*s, *edit); };
  if (edit->assign) {
    return {.key = ownerKey::character(edit->owner),
            .run = [edit](server& zone, pageResponse& res, const pageRequest& r, const ownerPlace&) -> error {
              assignItem(zone, res, r, *edit);
              return {};
            },
            .prepare = std::move(prepare)};
  }
  return {.key = ownerKey::item(edit->id),
          .run = [edit](server& zone, pageResponse& res, const pageRequest& r, const ownerPlace& place) -> error {
            if (place.holder.what == ownerKey::kind::nobody) return editUnassigned(zone, res, r, *edit, place.root);
            editItemRecord(zone, res, r, *edit, nullptr);
            return {};
          },
          .prepare = std::move(prepare)};
}

}  // namespace

page editItem() { return ownerPage{routeItemEdit}; }

}  // namespace qv
