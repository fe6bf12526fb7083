// The item page's two forms, the property edit and the assignment, against a
// small world: a player carrying a cap and a satchel that holds another, and
// three unassigned items (a cap, a satchel, a pike of an item family) in a
// world database with the real writer.
//   byte 0: bit 0 picks the assignment, else the property edit; the other
//           bits pick the item (of 1, 2, 3, 10, 11, 12, 99);
//   the rest: the form body.
// Whatever the body says, the answer is 303, 400 or 404, a refusal changes
// no row, and after any answer the database places every item at most once
// in each place and places exactly what the player's live inventory holds.
#include "fuzz_targets.hpp"

#include "assets/embedded_fs.hpp"
#include "console/item_edit.hpp"
#include "database/database.hpp"
#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "simulation/simulation.hpp"
#include "stats/stats.hpp"
#include "world/character_stats.hpp"
#include "world/item_store.hpp"
#include "world/state.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <set>
#include <string>

namespace qv {

namespace {

constexpr std::uint32_t formCap = 22250, formSatchel = 300030, formPike = 300001;

struct itemFormWorld {
  worldDatabase world;
  std::shared_ptr<database> db;

  itemFormWorld() {
    if (error e = loadGameData(embeddedFiles().sub("gamedata"))) std::abort();
    char dirTemplate[] = "/tmp/qv-fuzz-item-form-XXXXXX";
    if (!::mkdtemp(dirTemplate)) std::abort();
    auto tree = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
    if (!tree) std::abort();
    openDatabaseOptions o;
    o.migrations = *tree;
    o.dataDir = std::string(dirTemplate) + "/data";
    auto opened = openDatabase(world, o);
    if (!opened) std::abort();
    db = *opened;
    if (db->exec("INSERT INTO characters (id, name, playfield) VALUES (5, 'Keeper', 950)") ||
        db->exec("INSERT INTO players (id) VALUES (5)"))
      std::abort();
  }

  // The rows of the start: the player's cap (1) at 64 and satchel (2) at 65
  // with a cap (3) inside; unassigned 10 (cap), 11 (satchel) and 12 (pike).
  void reset() {
    if (db->exec("DELETE FROM item_locations") || db->exec("DELETE FROM items")) std::abort();
    for (const auto& [id, type, templateID, quality] : {std::tuple{1u, 51022u, formCap, 20u},
                                                        {2u, 51017u, formSatchel, 1u},
                                                        {3u, 51022u, formCap, 20u},
                                                        {10u, 51022u, formCap, 20u},
                                                        {11u, 51017u, formSatchel, 1u},
                                                        {12u, 51018u, formPike, 1u}}) {
      if (db->exec("INSERT INTO items (id, type, template, quality, count) VALUES (?, ?, ?, ?, 1)", id, type,
                   templateID, quality))
        std::abort();
    }
    if (db->exec("INSERT INTO item_locations (item_id, player_id, slot) VALUES (1, 5, 64), (2, 5, 65)") ||
        db->exec("INSERT INTO item_locations (item_id, backpack_id, slot) VALUES (3, 2, 0)") ||
        db->exec("UPDATE world SET last_item_id = 12 WHERE id = 1"))
      std::abort();
  }

  // The zone holding the player as the start-up read would.
  std::unique_ptr<server> zone() {
    auto s = newServer();
    s->db = db;
    s->databaseWriter = world.writer;
    s->statTables = std::shared_ptr<const statContent>(&gameStatContent(), [](const statContent*) {});
    s->baseURL = "/";
    auto c = std::make_shared<character>();
    c->id = 5;
    c->name = "Keeper";
    c->playfield = 950;
    c->position = {52.625f, 14.75f, 56.875f};
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = 12;
    c->profession = 1;
    c->stats = defaultCharacterStats(*s->statTables, 1);
    c->health = maximumHealth(*s->statTables, *c);
    c->savedProfile.ID = 5;
    playerInventory inv;
    inv.Items = {{.ID = 1, .Type = 51022, .Template = formCap, .Quality = 20, .Slot = 64, .Count = 1},
                 {.ID = 2, .Type = 51017, .Template = formSatchel, .Quality = 1, .Slot = 65, .Count = 1}};
    inv.Containers[2] = {{.ID = 3, .Type = 51022, .Template = formCap, .Quality = 20, .Slot = 0, .Count = 1}};
    inv.LastID = 3;
    for (const ownedItem& item : allItems(inv)) {
      const auto contents = inv.Containers.find(item.ID);
      s->items[item.ID] =
          recordItem(gameData(), item, contents == inv.Containers.end() ? std::vector<ownedItem>{} : contents->second);
      itemPlacement p;
      if (item.ID == 3) {
        p.Backpack = 2;
      } else {
        p.Player = 5;
      }
      p.Slot = item.Slot;
      s->itemPlacements[item.ID] = p;
    }
    s->nextItem = 12;
    c->inventory = box<playerInventory>::of(std::move(inv));
    s->characters[5] = c;
    return s;
  }

  // Every location row as one comparable text.
  std::string rows() const {
    std::string out;
    if (db->forEach("SELECT i.id, i.type, i.template, i.quality, i.count, i.ammo, COALESCE(l.player_id, 0), "
                    "COALESCE(l.backpack_id, 0), COALESCE(l.slot, -1) FROM items i LEFT JOIN item_locations l "
                    "ON l.item_id = i.id ORDER BY i.id",
                    [&out](const statement& row) {
                      for (int c = 0; c < 9; ++c) out += std::to_string(row.int64(c)) + ",";
                      out += ";";
                      return error();
                    }))
      std::abort();
    return out;
  }
};

constexpr std::uint32_t formItems[] = {1, 2, 3, 10, 11, 12, 99};

}  // namespace

int fuzzItemForm(const std::uint8_t* data, std::size_t size) {
  static itemFormWorld w;
  if (size == 0) return 0;
  w.reset();
  const std::unique_ptr<server> zone = w.zone();
  const bool assign = (data[0] & 1) != 0;
  const std::uint32_t item = formItems[(data[0] >> 1) % std::size(formItems)];
  pageRequest req;
  req.method = "POST";
  req.target = fmt::format("/admin/items/{}", item);
  req.pathValues.emplace_back("item", std::to_string(item));
  // The first byte picks the assignment; the rest is the form as posted.
  req.body =
      std::string(assign ? "action=assign&" : "") + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string before = w.rows();
  pageResponse res;
  // The route's own path: the request read, its imports read ahead, then the
  // edit or the assignment on the zone.
  if (auto edit = readItemEdit(req, res)) {
    readItemImports(*zone, *edit);
    if (edit->assign) {
      assignItem(*zone, res, req, *edit);
    } else {
      editItemRecord(*zone, res, req, *edit, nullptr);
    }
  }
  const int status = res.status;
  if (status != 303 && status != 400 && status != 404) std::abort();
  if (status != 303 && w.rows() != before) std::abort();
  // One item per place, and the database places exactly what the player holds.
  auto doubled = w.db->queryValue<std::int64_t>(
      "SELECT count(*) FROM (SELECT 1 FROM item_locations GROUP BY player_id, backpack_id, slot HAVING count(*) > 1)");
  if (!doubled || doubled->value_or(1) != 0) std::abort();
  std::set<std::uint32_t> stored, held;
  if (w.db->forEach("SELECT item_id FROM item_locations", [&stored](const statement& row) {
        stored.insert(static_cast<std::uint32_t>(row.int64(0)));
        return error();
      }))
    std::abort();
  for (const ownedItem& i : allItems(*zone->characters.at(5)->inventory)) held.insert(i.ID);
  // Contents of the unassigned satchel are placed without the player holding them.
  for (const auto& [label, id] : zone->items.contains(11) ? zone->items.at(11).Slots : slotLabelMap{})
    if (id) held.insert(*id);
  if (stored != held) std::abort();
  return 0;
}

}  // namespace qv
