#pragma once
// A zone over a fresh world database with one stored player (id 9, level
// 15, side 2 on 950, 40 health and 7 nano) carrying two plain items in
// slots 64 and 65, and its ready client: where the death and resurrection
// tests start.
#include "support/scripted_conn.hpp"
#include "world/character_stats.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/player_saves.hpp"

#include "../world/item_templates.hpp"
#include "../world/runtime_support.hpp"
#include "../world/zone_fixture.hpp"

#include <memory>
#include <string>

namespace qv {

struct mortalFixture : zoneTest {
  static constexpr std::uint32_t player = 9;
  std::shared_ptr<character> c;
  std::shared_ptr<testing::scriptedConn> conn;
  std::shared_ptr<worldClient> client;

  void SetUp() override {
    zoneTest::SetUp();
    addItemTemplate(content, stackTemplate, 51005, 0x200);
    addPlainTemplate(content);
    zone->worldPort = 7501;
    c = std::make_shared<character>();
    c->id = player;
    c->name = "Mortal";
    c->playfield = 950;
    c->position = {50, 10, 50};
    c->rotation = {0, 0, 0, 1};
    c->appearance = (1 << 4) | (2 << 9);  // side 2: 950
    c->level = 15;
    c->profession = 1;
    c->experience = 500;
    c->stats = defaultCharacterStats(*zone->statTables, 1);
    c->health = 40;
    c->nano = 7;
    c->inventory = box<playerInventory>::of();
    zone->characters[player] = c;
    ASSERT_FALSE(saveUser(*zone, *c));
    playerInventory inv;
    inv.LastID = 10;
    inv.Items = {plain(1, 64), plain(2, 65)};
    auto store = itemStoreOf(*zone, *c, inv);
    ASSERT_TRUE(store);
    ASSERT_FALSE(writeItemStore(*zone, std::move(*store)));
    c->inventory = box<playerInventory>::of(inv);
    conn = std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{});
    client = readyClient(player, conn, false);
    zone->clients[player] = client;
  }

  // The rows of a one-column query, joined by "|".
  std::string row(const char* sql) {
    std::string out;
    EXPECT_FALSE(db->forEach(sql, [&](const statement& r) -> error {
      std::string text;
      if (error err = r.scan(text)) return err;
      out += (out.empty() ? "" : "|") + text;
      return {};
    }));
    return out;
  }
};

}  // namespace qv
