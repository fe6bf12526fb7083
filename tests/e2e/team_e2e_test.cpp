// Stored teams with the real executable: a member of the later client layout
// who becomes ready is shown its whole team (itself first, names cut to 100
// bytes), its leader, the side its team shares and the display of a team mate
// who is ready in its playfield; members elsewhere are read from the world.
#include "database/sql.hpp"
#include "e2e/social_e2e.hpp"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t teamMemberType = 0x46312D2E;
constexpr std::uint32_t teamResourceType = 0x28784248;
constexpr std::uint32_t teamStatType = 0x2B333D6E;
constexpr std::uint32_t teamActionType = 0x5E477770;
constexpr std::uint32_t alda = 5, longName = 6, cato = 7, dara = 8, edda = 9;

struct TeamE2E : socialE2E {
  void seed() {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeTeamPlayer(*db, alda, "Alda", 950);
    storeTeamPlayer(*db, longName, std::string(130, 'L'), 950);
    storeTeamPlayer(*db, cato, "Cato", 950);
    storeTeamPlayer(*db, dara, "Dara", 950);
    storeTeamPlayer(*db, edda, "Edda", 705, 1);  // another playfield, so another zone
    ASSERT_FALSE(db->exec("INSERT INTO teams (id, revision, leader_id, loot_order) VALUES (1, 4, ?, 0), (2, 5, ?, 1)",
                          cato, dara));
    for (const auto& [player, team, position] :
         {std::tuple{alda, 1, 0}, std::tuple{longName, 1, 1}, std::tuple{cato, 1, 2}, std::tuple{dara, 2, 0},
          std::tuple{edda, 2, 1}})
      ASSERT_FALSE(
          db->exec("INSERT INTO team_members (player_id, team_id, position) VALUES (?, ?, ?)", player, team, position));
    ASSERT_FALSE(db->exec("UPDATE world SET team_revision=5 WHERE id=1"));
    ASSERT_FALSE(db->close());
  }

  // The team messages a ready client is sent, up to its side stat and, when
  // `mates` is given, the displays of that many mates.
  std::vector<packetBytes> teamMessages(gameClient& c, std::size_t mates) {
    std::vector<packetBytes> out;
    bool side = false;
    std::size_t displays = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!side || displays < mates) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the team messages did not all come\n" << server->output();
        break;
      }
      auto p = c.readPacket(20s);
      if (!p || p->empty()) {
        ADD_FAILURE() << "the connection ended\n" << server->output();
        break;
      }
      if (!isGame(*p)) continue;
      const std::uint32_t type = laterType(*p);
      if (type == teamMemberType || type == teamResourceType || (type == teamActionType && laterWord(*p, 0) == 35) ||
          (type == teamStatType && laterWord(*p, 0) == 213)) {
        out.push_back(*p);
        side = side || type == teamStatType;
        displays += type == teamResourceType;
      }
    }
    return out;
  }
  static std::string memberName(const packetBytes& p) {
    const std::uint32_t n = laterWord(p, 4);
    return std::string(p.begin() + 29 + 20, p.begin() + 29 + 20 + n);
  }
};

TEST_F(TeamE2E, AReadyMemberIsShownItsStoredTeam) {
  seed();
  start();
  gameClient first = enterLater(cato, "Cato", socialPassword);
  gameClient second = enterLater(alda, "Alda", socialPassword);

  const auto shown = teamMessages(second, 1);
  ASSERT_EQ(shown.size(), 6u);
  const std::vector<std::uint32_t> order{alda, longName, cato};
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(laterType(shown[i]), teamMemberType);
    EXPECT_EQ(laterAbout(shown[i]), alda);
    EXPECT_EQ(laterWord(shown[i], 0), 50000u);
    EXPECT_EQ(laterWord(shown[i], 1), order[i]);
    EXPECT_EQ(laterWord(shown[i], 2), 57001u);
    EXPECT_EQ(laterWord(shown[i], 3), 1u);
  }
  EXPECT_EQ(memberName(shown[0]), "Alda");
  EXPECT_EQ(memberName(shown[1]), std::string(100, 'L')) << "a 130-byte name arrives as its first 100 bytes";
  EXPECT_EQ(memberName(shown[2]), "Cato");
  EXPECT_EQ(laterType(shown[3]), teamActionType);
  EXPECT_EQ(laterWord(shown[3], 2), cato) << "the leader";
  EXPECT_EQ(laterWord(shown[3], 4), 1u);
  EXPECT_EQ(laterType(shown[4]), teamStatType);
  EXPECT_EQ(laterWord(shown[4], 1), 2u) << "all of side 2";
  EXPECT_EQ(laterType(shown[5]), teamResourceType);
  EXPECT_EQ(laterWord(shown[5], 1), cato) << "the display of the ready mate in the playfield";

  // A team with a member of another side in another zone: its name comes
  // from the world, and the side is 0.
  gameClient third = enterLater(dara, "Dara", socialPassword);
  const auto mixed = teamMessages(third, 0);
  ASSERT_EQ(mixed.size(), 4u);
  EXPECT_EQ(laterWord(mixed[0], 1), dara);
  EXPECT_EQ(laterWord(mixed[1], 1), edda);
  EXPECT_EQ(memberName(mixed[1]), "Edda");
  EXPECT_EQ(laterWord(mixed[2], 2), dara);
  EXPECT_EQ(laterWord(mixed[3], 1), 0u) << "mixed sides give 0";
}

}  // namespace
}  // namespace qv::testing
