// Saving the character editor: the form becomes an edited copy of the live
// character, checked whole (fields, look, place, terminal, items) on copies,
// stored with every item change in one transaction, and only then put in
// the live character's place: pushed to an idle client as a few item
// messages when only plain inventory items moved, else through a reload.
#include "console/character_editor.hpp"
#include "console/item_admin.hpp"
#include "console/pages.hpp"
#include "console/player_form.hpp"
#include "gamedata/load.hpp"
#include "mission_rules/mission_world.hpp"
#include "session/appearance.hpp"
#include "session/replacement.hpp"
#include "web/page.hpp"
#include "world/character_record.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace qv {

namespace {

// Every item id the editor's places name: inventory, equipment and bank
// places, then the reclaim entries.
std::vector<std::uint32_t> editedItemIDs(const characterEditor& e) {
  std::vector<std::uint32_t> ids;
  for (const slotLabelMap* places : {&e.Inventory.Slots, &e.Equipment, &e.Bank})
    for (const auto& [label, item] : *places)
      if (item) ids.push_back(*item);
  for (const reclaimReference& entry : e.Inventory.Reclaim) ids.push_back(entry.ID);
  return ids;
}

bool readyClient(const server& zone, std::uint32_t id) {
  const auto client = zone.clients.find(id);
  return client != zone.clients.end() && client->second && client->second->ready;
}

struct checkedEdit {
  character edited;
  itemStore store;
};

// Steps that only read: the edited character with its inventory and the
// item store that commits it. Nothing of the zone changes.
result<checkedEdit> checkUserEdit(server& zone, const character& live, const pageRequest& req, const itemReads& reads) {
  const statContent& tables = *zone.statTables;
  const gameContent& content = gameTables(zone);
  characterEditor e = editor(tables, live);
  auto form = requestForm(req, {});
  if (!form) return fail(form.error());
  if (error err = readForm(e, *form)) return fail(err);

  checkedEdit out{.edited = characterOf(tables, e), .store = {}};
  character& edited = out.edited;
  keepLiveState(live, edited, rebuiltFrom::record);

  if (error err = validate(e.Profile.Appearance)) return fail(err);
  if (error err = validateUser(zone, userDataOf(tables, edited))) return fail(err);
  if (e.Profile.ResurrectionTerminal != 0 && !content.Insurance.Scanners.contains(e.Profile.ResurrectionTerminal))
    return fail(error("unknown resurrection terminal"));

  auto imported = importRead(zone, editedItemIDs(e), reads);
  if (!imported) return fail(imported.error());
  const std::map<std::uint32_t, itemRecord>* records = &zone.items;
  std::map<std::uint32_t, itemRecord> withImport;
  std::uint32_t lastID = zone.nextItem;
  if (*imported) {
    withImport = zone.items;
    for (const auto& [id, r] : (*imported)->records) {
      withImport[id] = r;
      lastID = std::max(lastID, id);
    }
    records = &withImport;
  }
  characterItemReferences refs;
  static_cast<inventoryReferences&>(refs) = e.Inventory;
  refs.Equipment = e.Equipment;
  refs.Bank = e.Bank;
  auto inv = inventory(content, refs, *records, lastID);
  if (!inv) return fail(inv.error());
  edited.inventory = box<playerInventory>::of(std::move(*inv));

  auto store = itemStoreOf(zone, live, *edited.inventory);
  if (!store) return fail(store.error());
  includeImported(*store, *imported);
  // What the edit takes off the character keeps its record and only loses
  // its place: it stays in the world as an unassigned item.
  if (live.inventory) {
    for (const ownedItem& item : allItems(*live.inventory)) {
      if (store->Items.contains(item.ID)) continue;
      if (const auto r = zone.items.find(item.ID); r != zone.items.end()) store->Items.emplace(item.ID, r->second);
    }
  }
  if (error err = validate(content, *store)) return fail(err);
  out.store = std::move(*store);
  return out;
}

}  // namespace

itemReads readUserEditImports(const server& srv, const pageRequest& req) {
  std::vector<std::uint32_t> ids;
  if (auto form = requestForm(req, {})) {
    // Every id a place of the form names, parsed as the form's own fields
    // parse it; the places the form leaves alone hold items the zone holds.
    slotLabelMap named;
    for (const auto& [key, value] : form->pairs()) {
      const bool place =
          key.starts_with("inventory.slots.") || key.starts_with("equipment.") || key.starts_with("bank.");
      const bool reclaim = key.starts_with("reclaim.") && key.ends_with(".id");
      if (place) {
        const playerFormField field{key, playerFormSlot{&named, key}};
        if (!field.parse(value) && named[key]) ids.push_back(*named[key]);
      } else if (reclaim) {
        std::uint32_t id = 0;
        const playerFormField field{key, &id};
        if (!field.parse(value) && id != 0) ids.push_back(id);
      }
    }
  }
  return readUnassignedEach(srv.db.get(), gameTables(srv), ids);
}

void writeUserEdit(server& zone, pageResponse& res, const pageRequest& req, const itemReads& reads) {
  // Held by the zone's table for the whole edit: a transfer moves the same object.
  const std::shared_ptr<character> live = consolePlayer(zone, req, res);
  if (!live) return;
  const std::uint32_t id = live->id;
  auto checked = checkUserEdit(zone, *live, req, reads);
  if (!checked) {
    writePlainError(res, 400, checked.error().message());
    return;
  }
  const bool wasReady = readyClient(zone, id);
  if (error err = replaceLivePlayer(zone, *live, std::move(checked->edited), std::move(checked->store))) {
    writePlainError(res, 500, err.message());
    return;
  }
  // An edit that took the player's client out of the world sends it through
  // a reload: the page says so, since the client is not back yet.
  const std::string_view saved = wasReady && !readyClient(zone, id) ? savedReloading : savedInPlace;
  writeRedirect(req, res, fmt::format("{}admin/players/{}?saved={}", zone.baseURL, id, saved), 303);
}

namespace {

ownerRequest routeUserEdit(server& srv, const pageRequest& req, pageResponse& refusal) {
  // Filled by `prepare` before the owner is asked, read only there afterwards.
  auto reads = std::make_shared<itemReads>();
  auto prepare = [s = &srv, reads, asked = &req] { *reads = readUserEditImports(*s, *asked); };
  return playerRequest(
      req, refusal,
      [reads](server& zone, pageResponse& res, const pageRequest& r) { writeUserEdit(zone, res, r, *reads); },
      std::move(prepare));
}

}  // namespace

page userEdit() { return ownerPage{routeUserEdit}; }

}  // namespace qv
