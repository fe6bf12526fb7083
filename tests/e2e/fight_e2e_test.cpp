// The fight with the real executable: a client attacks the practice toad
// beside playfield 950's arrival point. It sees its attack echoed, its swings
// land at its weapon's pace, the toad strikes back and dies, every client in
// view sees the death and the corpse, and after the stop the database holds
// the dead toad with its corpse and its looter.
#include "database/sql.hpp"
#include "e2e/world_e2e.hpp"

#include <chrono>
#include <filesystem>

namespace qv::testing {
namespace {

constexpr std::uint32_t fightAttackMessage = 0x28494070;
constexpr std::uint32_t fightNpcCombatMessage = 0x1D3C0F1C;
constexpr std::uint32_t fightHitMessage = 0x46002F16;
constexpr std::uint32_t fightMissMessage = 0x5C654B28;
constexpr std::uint32_t fightActionMessage = 0x5E477770;
constexpr std::uint32_t fightCorpseMessage = 0x4F474E05;
constexpr std::uint32_t fightToadWeapon = 300704;
// An unarmed fighter of the default stats swings every 4 s (2 s to swing,
// 2 s to recharge); the server never swings early, and the client may see
// two messages closer than that only by network delay.
constexpr auto unarmedPace = std::chrono::milliseconds(4000);
constexpr auto deliverySlack = std::chrono::milliseconds(500);

std::uint32_t fightWord(const packetBytes& p, std::size_t i) { return getBE32(p, 36 + 4 * i); }

struct FightE2E : worldE2E {
  // The id of the practice toad in a picture, from its combat settings message.
  static std::uint32_t toadIn(const std::vector<packetBytes>& picture) {
    for (const auto& p : picture) {
      if (isGame(p) && typeOf(p) == fightNpcCombatMessage && fightWord(p, 1) == fightToadWeapon) return aboutOf(p);
    }
    return 0;
  }
  std::shared_ptr<database> stopAndOpen() {
    stop();
    return openWorld();
  }
};

TEST_F(FightE2E, APlayerKillsThePracticeToadWhichStrikesBackAndLeavesAStoredCorpse) {
  start();
  const std::uint32_t a = newCharacter();
  const std::uint32_t b = newCharacter();
  select(a);
  gameClient fighter = joinWorld(a);
  const auto picture = readUntil(fighter, gameTimeMessage, a);
  const std::uint32_t toad = toadIn(picture);
  ASSERT_NE(toad, 0u) << "the practice toad stands in view of the arrival point\n" << server->output();
  ASSERT_FALSE(fighter.send(gameFrame(characterReadyMessage, a, "")));
  select(b);
  gameClient watcher = joinWorld(b);
  ASSERT_EQ(toadIn(readUntil(watcher, gameTimeMessage, b)), toad);
  ASSERT_FALSE(watcher.send(gameFrame(characterReadyMessage, b, "")));

  ASSERT_FALSE(
      fighter.send(gameFrame(fightAttackMessage, a, be32(characterIdentity) + be32(toad) + std::string(1, '\1'))));

  bool echoed = false, struckBack = false, died = false;
  std::vector<std::chrono::steady_clock::time_point> swings;
  while (!died) {
    auto p = fighter.readPacket(std::chrono::seconds(30));
    ASSERT_TRUE(p && !p->empty()) << "the fight ended early\n" << server->output();
    if (!isGame(*p)) continue;
    const std::uint32_t type = typeOf(*p), about = aboutOf(*p);
    if (type == fightAttackMessage && about == a && fightWord(*p, 1) == toad) echoed = true;
    if ((type == fightHitMessage || type == fightMissMessage) && about == a) {
      EXPECT_TRUE(echoed) << "the echo comes before the first swing";
      swings.push_back(std::chrono::steady_clock::now());
    }
    if ((type == fightHitMessage || type == fightMissMessage) && about == toad) struckBack = true;
    if (type == fightActionMessage && about == toad && fightWord(*p, 0) == 99) {
      died = true;
      EXPECT_EQ(fightWord(*p, 4), 6000u);
    }
  }
  EXPECT_TRUE(echoed);
  EXPECT_TRUE(struckBack) << "the toad fights back before it falls";
  EXPECT_TRUE(died);
  ASSERT_GE(swings.size(), 2u);
  for (std::size_t i = 1; i < swings.size(); ++i) EXPECT_GE(swings[i] - swings[i - 1], unarmedPace - deliverySlack);

  // The other client in view sees the same death, and both see the corpse.
  for (bool watcherSawDeath = false; !watcherSawDeath;) {
    auto p = watcher.readPacket(std::chrono::seconds(30));
    ASSERT_TRUE(p && !p->empty()) << "the watcher saw no death\n" << server->output();
    watcherSawDeath = isGame(*p) && typeOf(*p) == fightActionMessage && aboutOf(*p) == toad && fightWord(*p, 0) == 99;
  }
  EXPECT_FALSE(readUntil(fighter, fightCorpseMessage, toad).empty());
  EXPECT_FALSE(readUntil(watcher, fightCorpseMessage, toad).empty());

  auto db = stopAndOpen();
  ASSERT_TRUE(db);
  auto health = db->queryValue<std::int64_t>("SELECT health FROM characters WHERE id=?", toad);
  ASSERT_TRUE(health && *health) << (health ? "no row" : health.error().message());
  EXPECT_EQ(**health, 0);
  auto corpseRow = db->queryValue<std::int64_t>("SELECT has_corpse FROM npcs WHERE id=?", toad);
  ASSERT_TRUE(corpseRow && *corpseRow);
  EXPECT_EQ(**corpseRow, 1);
  auto looter = db->queryValue<std::int64_t>("SELECT looter FROM npcs WHERE id=?", toad);
  ASSERT_TRUE(looter && *looter);
  EXPECT_EQ(**looter, a);
}

}  // namespace
}  // namespace qv::testing
