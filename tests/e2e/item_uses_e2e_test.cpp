// Item uses with the real executable, on 950 beside the arrival point: a
// combination (action 81) makes and stores its result; a Treatment kit used
// on the selected player raises its health and locks its skill (action 170);
// token items raise stats 62 and 75; the clinic heals and charges a player
// with 300 credits and refuses one with 299, which keeps everything.
#include "database/sql.hpp"
#include "e2e/world_e2e.hpp"

#include <chrono>
#include <string>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t itemUsesUseMessageType = 0x52526858;
constexpr std::uint32_t itemUsesActionMessage = 0x5E477770;
constexpr std::uint32_t itemUsesSelectionMessage = 0x2252445F;
constexpr std::uint32_t combinationResult = 0x052E2F0C;
constexpr std::uint32_t itemUsesStatMessage = 0x2B333D6E;
constexpr std::uint32_t itemUsesHealthMessage = 0x3710256C;
constexpr std::uint32_t clinic = 3221226002;
constexpr std::uint32_t medic = 21, patient = 22;
constexpr std::uint32_t coil = 2001, flask = 2002, kits = 2003, merit = 2004, award = 2005;
constexpr float itemUsesHomeX = 52.625f, itemUsesHomeY = 14.75f, itemUsesHomeZ = 56.875f;

struct ItemUsesE2E : worldE2E {
  std::uint32_t sequence = 0;

  void seed() {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    // The medic can make the charged coil (nano programming 25, breaking and entering 60).
    storeCharacter(*db, medic, "Medic", "kits",
                   {{"playfield", 950},
                    {"position_x", itemUsesHomeX + 1},
                    {"position_y", itemUsesHomeY},
                    {"position_z", itemUsesHomeZ},
                    {"rotation_w", 1},
                    {"level", 15},
                    {"profession", 1},
                    {"appearance_breed", 1},
                    {"health", 40},
                    {"trade_repair_nano_programming", 200},
                    {"spying_breaking_and_entering", 200}});
    storeCharacter(*db, patient, "Patient", "kits",
                   {{"playfield", 950},
                    {"position_x", itemUsesHomeX + 2},
                    {"position_y", itemUsesHomeY},
                    {"position_z", itemUsesHomeZ},
                    {"rotation_w", 1},
                    {"level", 5},
                    {"profession", 1},
                    {"appearance_breed", 1},
                    {"health", 10}});
    ASSERT_FALSE(db->exec("UPDATE players SET credits = 300 WHERE id = ?", medic));
    ASSERT_FALSE(db->exec("UPDATE players SET credits = 299 WHERE id = ?", patient));
    storeItem(*db, coil, 51005, 95577, 25, medic, 64);
    storeItem(*db, flask, 51005, 161699, 40, medic, 65);
    storeItem(*db, kits, 51005, 116628, 1, medic, 66, 2);
    storeItem(*db, merit, 51005, 96358, 1, medic, 67);
    storeItem(*db, award, 51005, 99719, 1, medic, 68);
  }

  gameClient enter(std::uint32_t id, const char* name) { return enterLater(id, name, "kits"); }
  void use(gameClient& c, std::uint32_t id, std::uint32_t kind, std::uint32_t target) {
    ASSERT_FALSE(c.send(
        laterFrame(itemUsesUseMessageType, id, words({0, ++sequence, 3, 1, characterIdentity, id, kind, target}))));
  }
  // The next message of `type` about `about` (others are skipped); with
  // `first`, only one whose first word is it.
  packetBytes next(gameClient& c, std::uint32_t about, std::uint32_t type, std::optional<std::uint32_t> first = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto p = c.readPacket(20s);
      if (!p || p->empty()) break;
      if (isGame(*p) && laterType(*p) == type && laterAbout(*p) == about && (!first || laterWord(*p, 0) == *first))
        return *p;
    }
    ADD_FAILURE() << "no message " << std::hex << type << "\n" << server->output();
    return {};
  }
  std::uint32_t useStatus(gameClient& c, std::uint32_t id) {
    auto p = next(c, id, itemUsesUseMessageType);
    return p.empty() ? 0 : laterWord(p, 0);
  }
};

TEST_F(ItemUsesE2E, CombinationKitTokensAndClinicAreStoredAndTheRefusedClinicChangesNothing) {
  seed();
  start();
  gameClient m = enter(medic, "Medic");
  gameClient p = enter(patient, "Patient");

  // The coil (64, 48 here) onto the flask (65): both go, the charged coil comes.
  ASSERT_FALSE(m.send(laterFrame(itemUsesActionMessage, medic, words({81, 104, 48, 104, 49}))));
  auto made = next(m, medic, combinationResult);
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(laterWord(made, 0), 158416u);

  // The Treatment kit (66) on the selected patient: its health rises, its
  // Treatment is locked and announced to it.
  ASSERT_FALSE(m.send(laterFrame(itemUsesSelectionMessage, medic, words({characterIdentity, patient, 0}))));
  use(m, medic, 104, 50);
  EXPECT_EQ(useStatus(m, medic), 1u);
  auto health = next(m, patient, itemUsesHealthMessage);
  ASSERT_FALSE(health.empty());
  EXPECT_GE(laterWord(health, 0), 30u) << "10 and at least 20";
  auto lock = next(p, patient, itemUsesActionMessage, 170);
  ASSERT_FALSE(lock.empty());
  EXPECT_EQ(laterWord(lock, 3), 124u);
  EXPECT_EQ(laterWord(lock, 4), 60u);

  // The token items (67 and 68): level 15 passes the level-9 gate, 2 each.
  use(m, medic, 104, 51);
  auto clan = next(m, medic, itemUsesStatMessage, 62);
  ASSERT_FALSE(clan.empty());
  EXPECT_EQ(laterWord(clan, 1), 2u);
  use(m, medic, 104, 52);
  auto syndicate = next(m, medic, itemUsesStatMessage, 75);
  ASSERT_FALSE(syndicate.empty());
  EXPECT_EQ(laterWord(syndicate, 1), 2u);

  // The clinic: 299 credits are refused, 300 heal and pay.
  use(p, patient, 51005, clinic);
  EXPECT_EQ(useStatus(p, patient), 2u);
  use(m, medic, 51005, clinic);
  EXPECT_EQ(useStatus(m, medic), 1u);
  auto credits = next(m, medic, itemUsesStatMessage, 61);
  ASSERT_FALSE(credits.empty());
  EXPECT_EQ(laterWord(credits, 1), 0u);

  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  const auto value = [&](const char* sql, std::uint32_t id) {
    auto v = db->queryValue<std::int64_t>(sql, id);
    EXPECT_TRUE(v && *v) << sql;
    return v && *v ? **v : -1;
  };
  EXPECT_EQ(value("SELECT count(*) FROM items JOIN item_locations ON item_id = id WHERE player_id = ? AND "
                  "template = 158416 AND slot = 64",
                  medic),
            1);
  EXPECT_EQ(value("SELECT count(*) FROM item_locations WHERE item_id IN (2001, 2002, 2004, 2005) AND ? > 0", medic), 0);
  EXPECT_EQ(value("SELECT count FROM items WHERE id = ?", kits), 1);
  EXPECT_EQ(value("SELECT count(*) FROM skill_locks WHERE player_id = ? AND skill = 124", patient), 1);
  EXPECT_EQ(value("SELECT clan_tokens * 100 + syndicate_tokens FROM players WHERE id = ?", medic), 202);
  EXPECT_EQ(value("SELECT credits FROM players WHERE id = ?", medic), 0);
  EXPECT_GT(value("SELECT health FROM characters WHERE id = ?", medic), 40);
  EXPECT_EQ(value("SELECT credits FROM players WHERE id = ?", patient), 299);
  EXPECT_EQ(value("SELECT count(*) FROM active_nanos WHERE character_id = ? AND program_id = 157490", patient), 0);
  EXPECT_EQ(value("SELECT count(*) FROM active_nanos WHERE character_id = ? AND program_id = 157490", medic), 1);
}

}  // namespace
}  // namespace qv::testing
