// The import of unassigned items against a small world database whose items
// and container rows come from the input:
//   byte 0: how many ids are asked (low three bits), then one byte per id;
//   then rows of four bytes: item id, kind (bit 0: a backpack, else a plain
//   item; bit 1: a second template that is no container), the container it
//   lies in (0: none, else the id), the slot.
// Ids are 1 to 16 (byte mod 16 + 1). Rows the database refuses are left out.
// A read that succeeds must hold every asked id once, contents only of asked
// containers, labels that name them, and must pass its own check again.
#include "fuzz_targets.hpp"

#include "database/database.hpp"
#include "database/item_records.hpp"
#include "gamedata/load.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <set>

namespace qv {

namespace {

constexpr std::uint32_t importBagTemplate = 500, importPlainTemplate = 502;

struct importWorld {
  worldDatabase world;
  std::shared_ptr<database> db;
  gameContent content;

  importWorld() {
    char dirTemplate[] = "/tmp/qv-fuzz-import-XXXXXX";
    if (!::mkdtemp(dirTemplate)) std::abort();
    auto tree = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
    if (!tree) std::abort();
    openDatabaseOptions o;
    o.migrations = *tree;
    o.dataDir = std::string(dirTemplate) + "/data";
    auto opened = openDatabase(world, o);
    if (!opened) std::abort();
    db = *opened;
    for (const auto& [id, kind, can] :
         {std::tuple{importBagTemplate, 51017u, 0x9u}, {importPlainTemplate, 51022u, 0x4u}}) {
      Item& it = content.ItemRecords.emplace_back();
      it.RecordType = itemRecordType;
      it.ID = id;
      it.HeaderWords = {kind, 0, 0, 0};
      it.Stats.Pairs.push_back(ItemStat{30, can});
      content.ItemsByID[id] = &it;
    }
  }
};

std::uint32_t importID(std::uint8_t b) { return b % 16 + 1; }

}  // namespace

int fuzzItemImport(const std::uint8_t* data, std::size_t size) {
  static importWorld w;
  database& db = *w.db;
  if (db.exec("DELETE FROM item_locations") || db.exec("DELETE FROM items")) std::abort();
  if (size == 0) return 0;
  const std::size_t asked = data[0] & 7;
  std::size_t at = 1;
  std::vector<std::uint32_t> ids;
  for (; at < size && ids.size() < asked; ++at) ids.push_back(importID(data[at]));
  struct row {
    std::uint32_t id, container, slot;
  };
  std::vector<row> located;
  for (; at + 4 <= size; at += 4) {
    const std::uint32_t id = importID(data[at]);
    const bool bag = (data[at + 1] & 1) != 0;
    const std::uint32_t templateID = bag ? importBagTemplate : importPlainTemplate;
    const std::uint32_t type = bag || (data[at + 1] & 2) != 0 ? 51017 : 51022;
    if (db.exec("INSERT OR IGNORE INTO items (id, type, template, quality, count) VALUES (?, ?, ?, 1, 1)", id, type,
                templateID))
      std::abort();
    if (data[at + 2] != 0) located.push_back({id, importID(data[at + 2]), data[at + 3] % 21u});
  }
  for (const row& r : located) {
    // A row the constraints refuse (a missing container, a taken slot) is no input.
    (void)db.exec("INSERT OR IGNORE INTO item_locations (item_id, backpack_id, slot) VALUES (?, ?, ?)", r.id,
                  r.container, r.slot);
  }

  auto read = [&] {
    auto s = db.connect();
    if (!s) std::abort();
    return readUnassignedItems(*s, w.content, ids);
  }();
  if (!read) {
    if (read.error().message().empty()) std::abort();
    return 0;
  }
  const std::set<std::uint32_t> roots(ids.begin(), ids.end());
  for (std::uint32_t id : roots)
    if (!read->records.contains(id) || read->placements.contains(id)) std::abort();
  if (read->records.size() != roots.size() + read->placements.size()) std::abort();
  for (const auto& [id, p] : read->placements) {
    if (!roots.contains(p.Backpack) || p.Slot > 20) std::abort();
    const auto& labels = read->records.at(p.Backpack).Slots;
    const auto label = labels.find(fmt::format("slot_{}", p.Slot + 1));
    if (label == labels.end() || label->second != id) std::abort();
  }

  // Nothing changed since the read: the check inside a write passes.
  auto tx = db.begin();
  if (!tx) std::abort();
  if (error err = read->checkUnchanged(*tx)) std::abort();
  (void)tx->rollback();
  return 0;
}

}  // namespace qv
