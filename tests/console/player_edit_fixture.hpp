#pragma once
// Console tests that change a live player: the shipped game content, a zone
// without a world runtime whose writes go through the real database writer,
// stored players with their items, and clients on scripted connections.
#include "console_fixture.hpp"

#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "stats/stats.hpp"
#include "support/test_zone.hpp"
#include "world/character_stats.hpp"
#include "world/item_store.hpp"

namespace qv {

// A cap of the shipped content: a plain item that is no weapon.
inline constexpr std::uint32_t capTemplate = 22250;

inline ownedItem editCap(std::uint32_t id, std::uint32_t slot) {
  return {.ID = id, .Type = 51022, .Template = capTemplate, .Quality = 20, .Slot = slot, .Count = 1, .Ammo = 0};
}

// The message type of a game message; 0 for a system packet.
inline std::uint32_t editedTypeOf(const std::vector<std::uint8_t>& p) {
  return p.size() >= 24 && getU16(p, 2) == gameMessagePacketType ? getU32(p, 20) : 0;
}

struct livePlayerTest : consoleTest, testing::scriptedClients {
  std::string session;

  void SetUp() override {
    consoleTest::SetUp();
    loadShippedGameData();
    srv->statTables = std::shared_ptr<const statContent>(&gameStatContent(), [](const statContent*) {});
    srv->databaseWriter = world.writer;
    srv->worldPort = 7501;
  }
  void TearDown() override {
    conns.clear();
    consoleTest::TearDown();
  }
  void startConsole() {
    start();
    session = setUp();
  }

  // A stored player on `playfield` at `at` holding `inv`, in the zone and
  // in the database alike.
  std::shared_ptr<character> addPlayer(std::uint32_t id, playerInventory inv = {}, std::uint32_t playfield = 950,
                                       vec3 at = {52.625f, 14.75f, 56.875f}) {
    const statContent& tables = *srv->statTables;
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = "Player " + std::to_string(id);
    c->playfield = playfield;
    c->position = at;
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = 12;
    c->profession = 1;
    c->stats = defaultCharacterStats(tables, 1);
    c->health = maximumHealth(tables, *c);
    c->savedProfile.ID = id;
    EXPECT_FALSE(db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, ?)", id, c->name, playfield));
    EXPECT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", id));
    const auto place = [&](const ownedItem& item, const char* column, std::uint32_t owner) {
      srv->items[item.ID] = recordItem(gameData(), item, {});
      itemPlacement p;
      if (std::string_view(column) == "player_id") p.Player = owner;
      else p.Bank = owner;
      p.Slot = item.Slot;
      srv->itemPlacements[item.ID] = p;
      storeItem(item);
      EXPECT_FALSE(db->exec(fmt::format("INSERT INTO item_locations (item_id, {}, slot) VALUES (?, ?, ?)", column),
                            item.ID, owner, item.Slot));
    };
    for (const ownedItem& item : inv.Items) place(item, "player_id", id);
    for (const ownedItem& item : inv.Bank) place(item, "bank_player_id", id);
    for (const ownedItem& item : allItems(inv)) inv.LastID = std::max(inv.LastID, item.ID);
    srv->nextItem = std::max(srv->nextItem, inv.LastID);
    c->inventory = box<playerInventory>::of(std::move(inv));
    srv->characters[id] = c;
    return c;
  }
  void storeItem(const ownedItem& i) {
    EXPECT_FALSE(db->exec("INSERT INTO items (id, type, template, quality, count, ammo) VALUES (?, ?, ?, ?, ?, ?)",
                          i.ID, i.Type, i.Template, i.Quality, i.Count, i.Ammo));
  }
  // A ready client of the player that sees `sees`.
  worldClient& online(std::uint32_t id, std::vector<std::uint32_t> sees = {}) {
    worldClient& client = connectTo(*srv, id);
    client.remoteAddress = "127.0.0.1:40000";
    for (std::uint32_t other : sees) client.players.insert(other);
    return client;
  }
  std::vector<std::uint32_t> typesSent(std::uint32_t id) {
    std::vector<std::uint32_t> out;
    for (const auto& p : received(id)) out.push_back(editedTypeOf(p));
    return out;
  }
  int locationCount(std::uint32_t item) {
    return count(fmt::format("SELECT count(*) FROM item_locations WHERE item_id = {}", item));
  }
};

}  // namespace qv
