// Changing places with the real executable: a player who walks into a door
// of 950 is sent the teleport message and the reconnect redirect, the others
// see it go, and it rejoins on the world port without a new login (once) in
// the new playfield, where the stop stores it. A new character who walks into
// an exit of the arrival hall gets its side, its starting items and its
// training ground.
#include "database/sql.hpp"
#include "world_e2e.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <bit>
#include <filesystem>

namespace qv::testing {
namespace {

constexpr std::uint32_t zoningMovementMessage = 0x54111123;
constexpr std::uint32_t zoningTeleportMessage = 0x43197D22;
constexpr std::uint32_t zoningStopForward = 2;
constexpr std::uint16_t zoningSystemPacket = 1;
constexpr std::uint32_t zoningRedirectOpcode = 0x3C;

std::string zoningF32(float v) { return be32(std::bit_cast<std::uint32_t>(v)); }

std::string zoningMovementBody(std::uint32_t action, float x, float y, float z) {
  return be32(action) + zoningF32(x) + zoningF32(y) + zoningF32(z) + zoningF32(0) + zoningF32(0) + zoningF32(0) +
         zoningF32(1) + zoningF32(0);
}

struct ZoningE2E : worldE2E {
  // The game messages and the redirect up to the redirect.
  std::vector<packetBytes> readUntilRedirect(gameClient& c) {
    std::vector<packetBytes> out;
    for (;;) {
      auto p = c.readPacket(std::chrono::seconds(20));
      if (!p || p->empty()) {
        ADD_FAILURE() << "no redirect: " << (p ? "stream ended" : p.error().message()) << "\n" << server->output();
        return out;
      }
      out.push_back(*p);
      if (getBE16(*p, 2) == zoningSystemPacket && p->size() >= 24 && getBE32(*p, 16) == zoningRedirectOpcode)
        return out;
    }
  }
};

TEST_F(ZoningE2E, ADoorOf950SendsThePlayerTo705WhereItRejoinsOnceWithoutANewLogin) {
  start();
  const std::uint32_t a = newCharacter();
  const std::uint32_t b = newCharacter();
  select(a);
  gameClient first = joinWorld(a);
  (void)readUntil(first, gameTimeMessage, a);
  select(b);
  gameClient second = joinWorld(b);
  (void)readUntil(second, gameTimeMessage, b);
  (void)readUntil(first, characterMessage, b);
  ASSERT_FALSE(first.send(gameFrame(characterReadyMessage, a, "")));
  ASSERT_FALSE(second.send(gameFrame(characterReadyMessage, b, "")));

  // The first door of 950 stands at (60, 14.75, 80) and leads to the door of 705
  // at (100, 16, 300), which faces +z: the arrival is 2.5 in front of it.
  ASSERT_FALSE(first.send(gameFrame(zoningMovementMessage, a, zoningMovementBody(zoningStopForward, 60, 14.75f, 80))));
  const auto leaving = readUntilRedirect(first);
  ASSERT_GE(leaving.size(), 2u);
  const packetBytes& teleport = leaving[leaving.size() - 2];
  ASSERT_TRUE(is(teleport, zoningTeleportMessage, a)) << server->output();
  EXPECT_EQ(std::bit_cast<float>(getBE32(teleport, 36)), 100.0f);
  EXPECT_EQ(std::bit_cast<float>(getBE32(teleport, 44)), 302.5f);
  EXPECT_EQ(getBE32(teleport, 64), 705u);
  const packetBytes& redirect = leaving.back();
  // 26 bytes by its length field; the reader drops the two of padding.
  ASSERT_EQ(redirect.size(), 26u);
  EXPECT_EQ(getBE32(redirect, 20), 0x7F000001u);
  EXPECT_EQ(getBE16(redirect, 24), ports.world);
  (void)readUntil(second, removalMessage, a);
  first.close();

  // The reconnect needs no selection; its first message is 705's playfield.
  gameClient back = joinWorld(a);
  const auto picture = readUntil(back, gameTimeMessage, a);
  ASSERT_FALSE(picture.empty());
  EXPECT_TRUE(is(picture.front(), playfieldMessage, 705)) << std::hex << typeOf(picture.front());

  // The admission was used up: another join of the same character is refused.
  gameClient again = joinWorld(a);
  auto ended = again.closedByServer(std::chrono::seconds(20));
  EXPECT_TRUE(ended && *ended);
  EXPECT_TRUE(server->waitForOutput(fmt::format("world character {} was not admitted", a))) << server->output();

  back.close();
  second.close();
  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  auto playfield = db->queryValue<int>("SELECT playfield FROM characters WHERE id = ?", a);
  ASSERT_TRUE(playfield && *playfield);
  EXPECT_EQ(**playfield, 705);
}

TEST_F(ZoningE2E, TheHallsExitOneGivesSideOneItsStartingItemsAndItsTrainingGround) {
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeCharacter(*db, 5, "Newcomer", "lantern",
                   {{"playfield", 4604},
                    {"position_x", 190},
                    {"position_y", 1.52},
                    {"position_z", 200},
                    {"level", 1},
                    {"profession", 1},
                    {"appearance_breed", 1}});
    ASSERT_FALSE(db->close());
  }
  start();
  list("Newcomer", "lantern");
  select(5);
  gameClient client = joinWorld(5);
  (void)readUntil(client, gameTimeMessage, 5);
  ASSERT_FALSE(client.send(gameFrame(characterReadyMessage, 5, "")));
  // Exit 1 of the hall.
  ASSERT_FALSE(client.send(
      gameFrame(zoningMovementMessage, 5, zoningMovementBody(zoningStopForward, 192.28783f, 1.3145673f, 157.6162f))));
  const auto leaving = readUntilRedirect(client);
  ASSERT_GE(leaving.size(), 2u);
  const packetBytes& teleport = leaving[leaving.size() - 2];
  ASSERT_TRUE(is(teleport, zoningTeleportMessage, 5)) << server->output();
  // Side 1 trains on 952: 2.5 in front of its first door at (60, 14.75, 80).
  EXPECT_EQ(getBE32(teleport, 64), 952u);
  EXPECT_EQ(std::bit_cast<float>(getBE32(teleport, 36)), 60.0f);
  EXPECT_EQ(std::bit_cast<float>(getBE32(teleport, 44)), 82.5f);
  client.close();

  gameClient back = joinWorld(5);
  const auto picture = readUntil(back, gameTimeMessage, 5);
  ASSERT_FALSE(picture.empty());
  EXPECT_TRUE(is(picture.front(), playfieldMessage, 952));
  back.close();
  stop();

  auto db = openWorld();
  ASSERT_TRUE(db);
  auto side = db->queryValue<int>("SELECT appearance_side FROM characters WHERE id = 5");
  ASSERT_TRUE(side && *side);
  EXPECT_EQ(**side, 1);
  auto playfield = db->queryValue<int>("SELECT playfield FROM characters WHERE id = 5");
  ASSERT_TRUE(playfield && *playfield);
  EXPECT_EQ(**playfield, 952);
  std::vector<std::string> items;
  ASSERT_FALSE(db->forEach(
      "SELECT i.template, l.slot FROM items i JOIN item_locations l ON l.item_id = i.id WHERE l.player_id = 5 "
      "ORDER BY l.slot",
      [&](const statement& row) -> error {
        items.push_back(row.text(0) + "@" + row.text(1));
        return {};
      }));
  EXPECT_EQ(items, (std::vector<std::string>{"116696@64", "96358@65"}));
}

}  // namespace
}  // namespace qv::testing
