// Implants with the real executable: a player of the later client layout
// selects itself, uses its pocket clinic (the use reply, the item-used
// announcement and the Treatment lock), puts an implant that adds 20 to the
// maximum health into its chest socket, and a heal at what was its full
// health then raises it by exactly those 20. After a stop the implant, the
// window's end and the lock are stored.
#include "database/sql.hpp"
#include "e2e/world_e2e.hpp"

#include <signal.h>

#include <chrono>
#include <map>
#include <thread>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t implantActionMessage = 0x5E477770;
constexpr std::uint32_t implantStatMessage = 0x2B333D6E;
constexpr std::uint32_t implantUseMessage = 0x52526858;
constexpr std::uint32_t itemUsedMessage = 0x35505644;
constexpr std::uint32_t selectionMessage = 0x2252445F;
constexpr std::uint32_t implantMoveMessage = 0x47537A24;
constexpr std::uint32_t implantMend = 310006;  // heals 20 to 30
constexpr std::uint32_t surgeon = 5;
constexpr std::uint32_t clinicItem = 1, couplerItem = 2;
constexpr std::uint32_t chestSocket = 37;
// Maximum health of this character: 10 + 20 × (6 + 9) + 3 × Body Development
// (30 + trunc(22 Stamina / 4)).
constexpr std::uint32_t fullHealth = 10 + 20 * 15 + 3 * 35;

struct ImplantE2E : worldE2E {
  void seed() {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeCharacter(*db, surgeon, "Surgeon", "scalpel",
                   {{"playfield", 950},
                    {"position_x", 52.625f},
                    {"position_y", 14.75f},
                    {"position_z", 56.875f},
                    {"rotation_w", 1},
                    {"level", 20},
                    {"profession", 1},
                    {"appearance_breed", 1},
                    {"abilities_strength", 10},
                    {"abilities_agility", 6},
                    {"abilities_stamina", 22},
                    {"abilities_intelligence", 6},
                    {"abilities_sense", 6},
                    {"abilities_psychic", 11},
                    {"body_body_development", 30},
                    {"nano_aiding_treatment", 20},
                    {"health", fullHealth},
                    {"nano", 100}});
    // The pocket clinic and the Spinal Coupler (+20 maximum health, chest).
    storeItem(*db, clinicItem, 51005, 43552, 1, surgeon, 64);
    storeItem(*db, couplerItem, 51022, 300051, 10, surgeon, 65);
    ASSERT_FALSE(db->exec("INSERT INTO learned_nanos (player_id, nano_id) VALUES (?, ?)", surgeon, implantMend));
    ASSERT_FALSE(db->close());
  }
  // Reads the client's game messages about the surgeon until `done` holds.
  template <typename F>
  void until(gameClient& c, F done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server->output();
      auto p = c.readPacket(30s);
      ASSERT_TRUE(p && !p->empty()) << server->output();
      if (isGame(*p) && laterAbout(*p) == surgeon && done(*p)) return;
    }
  }
};

TEST_F(ImplantE2E, TheClinicOpensTheSocketsAndTheImplantRaisesTheMaximum) {
  seed();
  start();
  list("Surgeon", "scalpel");
  select(surgeon);
  gameClient c = joinWorld(surgeon, laterLayoutMark);
  std::map<std::uint32_t, std::uint32_t> stats;
  until(c, [&](const packetBytes& p) {
    if (laterType(p) == implantStatMessage) stats[laterWord(p, 0)] = laterWord(p, 1);
    return laterType(p) == gameTimeMessage;
  });
  ASSERT_FALSE(c.send(laterFrame(characterReadyMessage, surgeon, "")));
  EXPECT_EQ(stats[1], fullHealth) << "the joined maximum, before the implant";

  // Itself selected, the clinic in the first inventory slot (48 in this layout).
  ASSERT_FALSE(c.send(laterFrame(selectionMessage, surgeon, words({characterIdentity, surgeon, 1}))));
  ASSERT_FALSE(
      c.send(laterFrame(implantUseMessage, surgeon, words({0, 1, 3, 1, characterIdentity, surgeon, 104, 48}))));
  std::vector<std::uint32_t> order;
  until(c, [&](const packetBytes& p) {
    if (laterType(p) == implantUseMessage) order.push_back(laterWord(p, 0));
    if (laterType(p) == itemUsedMessage) {
      order.push_back(itemUsedMessage);
      EXPECT_EQ(laterWord(p, 0), 43552u);
    }
    if (laterType(p) != implantActionMessage || laterWord(p, 0) != 170) return false;
    EXPECT_EQ(laterWord(p, 3), 124u);
    EXPECT_EQ(laterWord(p, 4), 600u);
    return true;
  });
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, itemUsedMessage})) << "accepted, announced, then locked";

  // Into the chest socket while the window is open.
  ASSERT_FALSE(
      c.send(laterFrame(implantMoveMessage, surgeon, words({104, 49, characterIdentity, surgeon, chestSocket}))));
  until(c, [&](const packetBytes& p) { return laterType(p) == implantMoveMessage && laterWord(p, 4) == chestSocket; });

  // Its +20 applies: a heal at the old full health raises it by exactly 20.
  std::this_thread::sleep_for(2s);
  ASSERT_FALSE(
      c.send(laterFrame(implantActionMessage, surgeon, words({19, characterIdentity, surgeon, 53019, implantMend}))));
  until(c, [&](const packetBytes& p) {
    if (laterType(p) != implantActionMessage) return false;
    EXPECT_NE(laterWord(p, 0), 108u) << "the heal was refused";
    if (laterWord(p, 0) != 130 && laterWord(p, 0) != 108) return false;
    EXPECT_EQ(laterWord(p, 4), 20u);
    return true;
  });

  c.close();
  login->close();
  server->sendSignal(SIGINT);
  const auto ended = server->wait(60s);
  ASSERT_TRUE(ended && ended->status && *ended->status == 0) << server->output();
  server.reset();
  auto db = openWorld();
  ASSERT_TRUE(db);
  auto slot = db->queryValue<std::int64_t>("SELECT slot FROM item_locations WHERE item_id = ?", couplerItem);
  ASSERT_TRUE(slot && *slot);
  EXPECT_EQ(**slot, chestSocket);
  auto locks =
      db->queryValue<std::int64_t>("SELECT count(*) FROM skill_locks WHERE player_id = ? AND skill = 124", surgeon);
  ASSERT_TRUE(locks && *locks);
  EXPECT_EQ(**locks, 1);
  auto window = db->queryValue<std::string>("SELECT implant_changes_until FROM characters WHERE id = ?", surgeon);
  ASSERT_TRUE(window && *window);
  EXPECT_FALSE((**window).empty());
  auto health = db->queryValue<std::int64_t>("SELECT health FROM characters WHERE id = ?", surgeon);
  ASSERT_TRUE(health && *health);
  EXPECT_EQ(**health, fullHealth + 20);
}

}  // namespace
}  // namespace qv::testing
