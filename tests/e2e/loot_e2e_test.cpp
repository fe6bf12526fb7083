// Corpse loot with the real executable: a corpse seeded in the database
// before the start lies beside playfield 950's arrival point. Its looter sees
// the corpse, opens it (the loot list with both items, the corpse's credits
// paid) and takes one item into its inventory; a second player who may not
// loot it is refused. After the stop the database holds the item in the
// looter's inventory, the other still on the corpse, and the credits.
#include "database/sql.hpp"
#include "database/value_forms.hpp"
#include "e2e/world_e2e.hpp"

#include <chrono>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t looterID = 600, rivalID = 601;
constexpr std::uint32_t corpseNPC = 1'900'000;
constexpr std::uint32_t rationItem = 700, scrapItem = 701;
constexpr std::uint32_t lootCorpseMessage = 0x4F474E05, lootUseMessage = 0x52526858, lootWindowMessage = 0x4E536976;
constexpr std::uint32_t itemMoveMessage = 0x47537A24;
constexpr std::uint32_t lootCorpseIdentity = 51050;
// These fractions are exact in binary, and so is standX + 2 = 54.625, so the float constants and
// the doubles bound in seed() name the same place.
constexpr float standX = 52.625f, standY = 14.75f, standZ = 56.875f;

// Reads big-endian word i of a message body that starts at byte 36: word 4 lies at byte 52, word
// 18 at byte 108.
std::uint32_t bodyWordOf(const packetBytes& p, std::size_t i) { return getBE32(p, 36 + 4 * i); }

struct LootE2E : worldE2E {
  // Raised before each use request and shared by both players: the looter's request carries 1, the
  // rival's 2.
  std::uint32_t sequence = 0;

  // The looter and the rival stand at the arrival point; beside them lies the
  // looter's corpse of a toad with a ration, some scrap and 7 credits.
  void seed() {
    // Must run before start(): the rows are written straight into the world database, and the
    // handle is closed again before the server runs.
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (const auto& [id, name] : {std::pair{looterID, "Looter"}, std::pair{rivalID, "Rival"}}) {
      storeCharacter(*db, id, name, "remains",
                     {{"playfield", 950},
                      {"position_x", standX},
                      {"position_y", standY},
                      {"position_z", standZ},
                      {"rotation_w", 1},
                      {"appearance_breed", 1},
                      {"health", 100}});
    }
    // The corpse is itself a character row with health 0, 2 units along x from where both players
    // stand. The npcs row below has the same id and makes it lootable.
    ASSERT_FALSE(
        db->exec("INSERT INTO characters (id, name, playfield, position_x, position_y, position_z, rotation_w, "
                 "health, appearance_breed, monster_data, level) VALUES (?, 'Mire Toad', 950, ?, ?, ?, 1, 0, 6, "
                 "31004, 1)",
                 corpseNPC, double(standX + 2), double(standY), double(standZ)));
    const std::string never = formatDatabaseTime(wallTime{});
    // The looter is bound twice, as leading_contributor and as looter, with both team columns 0,
    // so nothing in this row names the rival.
    ASSERT_FALSE(
        db->exec("INSERT INTO npcs (id, definition, present, respawn_at, leading_contributor, leading_team, "
                 "idle_roaming, home_x, home_y, home_z, destination_x, destination_y, destination_z, next_move, "
                 "moving, returning_home, has_corpse, looter, loot_team, credits, expires_at, loot_order) "
                 "VALUES (?, '950/seeded', 1, ?, ?, 0, 0, 0, 0, 0, 0, 0, 0, ?, 0, 0, 1, ?, 0, 7, ?, 0)",
                 corpseNPC, never, looterID, never, looterID, never));
    // Each item needs two rows: the item itself and its location. Setting corpse_id puts it on the
    // corpse, the ration in slot 0 and the scrap in slot 1.
    for (const auto& [item, templ, slot] : {std::tuple{rationItem, 300020u, 0u}, std::tuple{scrapItem, 300021u, 1u}}) {
      ASSERT_FALSE(db->exec(
          "INSERT INTO items (id, type, template, quality, count, ammo) VALUES (?, 51005, ?, 1, 1, 0)", item, templ));
      ASSERT_FALSE(
          db->exec("INSERT INTO item_locations (item_id, corpse_id, slot) VALUES (?, ?, ?)", item, corpseNPC, slot));
    }
    // The two-argument max only raises a counter: last_item_id becomes at least 701 and
    // last_npc_id at least 1900001, so the seeded ids count as used.
    ASSERT_FALSE(
        db->exec("UPDATE world SET last_item_id = max(last_item_id, ?), last_npc_id = max(last_npc_id, ?) "
                 "WHERE id = 1",
                 scrapItem, corpseNPC + 1));
    ASSERT_FALSE(db->close());
  }
  // Overwrites picture with what arrives up to the game time message, and only then reports the
  // character ready. It returns a value, so it must use EXPECT: GoogleTest's ASSERT macros need a
  // void function.
  gameClient enter(std::uint32_t id, const char* name, std::vector<packetBytes>& picture) {
    list(name, "remains");
    select(id);
    gameClient c = joinWorld(id);
    picture = readUntil(c, gameTimeMessage, id);
    EXPECT_FALSE(c.send(gameFrame(characterReadyMessage, id, "")));
    return c;
  }
  void useCorpse(gameClient& c, std::uint32_t id) {
    std::string body;
    for (std::uint32_t w : {0u, ++sequence, 3u, 1u, characterIdentity, id, lootCorpseIdentity, corpseNPC})
      body += be32(w);
    ASSERT_FALSE(c.send(gameFrame(lootUseMessage, id, body)));
  }
};

TEST_F(LootE2E, TheLooterOpensASeededCorpseAndTakesAnItemWhileAnotherIsRefused) {
  seed();
  start();
  std::vector<packetBytes> picture;
  gameClient looter = enter(looterID, "Looter", picture);
  ASSERT_TRUE(contains(picture, lootCorpseMessage, corpseNPC)) << "the corpse is shown\n" << server->output();

  useCorpse(looter, looterID);
  const auto opened = readUntil(looter, lootWindowMessage, looterID);
  ASSERT_FALSE(opened.empty());
  // Without this check the loop below would pass even if no answer to the use request had come.
  ASSERT_TRUE(contains(opened, lootUseMessage, looterID));
  for (const auto& p : opened) {
    if (is(p, lootUseMessage, looterID)) {
      EXPECT_EQ(bodyWordOf(p, 0), 1u) << "granted";
    }
  }
  const packetBytes& list = opened.back();
  EXPECT_EQ(bodyWordOf(list, 0), 3 * 1009u);
  // The entries lie eight words apart in slot order, so the ration's id is at word 4 and the
  // scrap's at word 12.
  EXPECT_EQ(bodyWordOf(list, 4), rationItem);
  EXPECT_EQ(bodyWordOf(list, 12), scrapItem);
  EXPECT_EQ(bodyWordOf(list, 17), lootCorpseIdentity);
  EXPECT_EQ(bodyWordOf(list, 18), corpseNPC);
  EXPECT_EQ(bodyWordOf(list, 20), 1u) << "opened";

  // The request's word 4 is 111 while the reply must hold 64 there, so a mere echo of the request
  // would fail.
  ASSERT_FALSE(looter.send(gameFrame(itemMoveMessage, looterID,
                                     be32(107) + be32(0) + be32(characterIdentity) + be32(looterID) + be32(111))));
  const auto moved = readUntil(looter, itemMoveMessage, looterID);
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(bodyWordOf(moved.back(), 4), 64u) << "the first free inventory slot";

  // The rival joins after the ration is gone; the corpse must still be shown, since the scrap
  // remains on it.
  gameClient rival = enter(rivalID, "Rival", picture);
  ASSERT_TRUE(contains(picture, lootCorpseMessage, corpseNPC));
  useCorpse(rival, rivalID);
  const auto refused = readUntil(rival, lootUseMessage, rivalID);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(bodyWordOf(refused.back(), 0), 2u) << "not the rival's corpse";

  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  // The slot is part of the condition, so a ration stored elsewhere gives no row. The outer check
  // covers a failed query, the inner one a missing value.
  auto holder =
      db->queryValue<std::int64_t>("SELECT player_id FROM item_locations WHERE item_id=? AND slot=64", rationItem);
  ASSERT_TRUE(holder && *holder) << "the ration lies in an inventory slot 64";
  EXPECT_EQ(**holder, looterID);
  auto left = db->queryValue<std::int64_t>("SELECT corpse_id FROM item_locations WHERE item_id=?", scrapItem);
  ASSERT_TRUE(left && *left);
  EXPECT_EQ(**left, corpseNPC);
  // The seed gives the looter no credits of its own, so exactly 7 means the corpse's sum was paid
  // once; a second payment would make 14.
  auto credits = db->queryValue<std::int64_t>("SELECT credits FROM players WHERE id=?", looterID);
  ASSERT_TRUE(credits && *credits);
  EXPECT_EQ(**credits, 7);
}

}  // namespace
}  // namespace qv::testing
