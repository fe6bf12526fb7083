// After the fight, with the real executable: a marksman of the later client
// layout whose rifle is empty has its attack stopped and then reloads from
// its inventory stack; a hunter one kill short of level 2 kills the practice
// toad and rises; seated, the wounded hunter regains health. After the stop
// the database holds the loaded rifle, the smaller stack and the new level.
// A veteran far from its next level kills the toad and, once it has come
// back, its successor: each kill within the level is told by the experience
// stat alone.
#include "database/sql.hpp"
#include "e2e/world_e2e.hpp"

#include <bit>
#include <chrono>
#include <filesystem>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t attackMessage = 0x28494070;
constexpr std::uint32_t stopMessage = 0x4A41203E;
constexpr std::uint32_t npcCombatMessage = 0x1D3C0F1C;
constexpr std::uint32_t actionMessage = 0x5E477770;
constexpr std::uint32_t statMessage = 0x2B333D6E;
constexpr std::uint32_t levelMessage = 0x7F405A16;
constexpr std::uint32_t healthMessage = 0x3710256C;
constexpr std::uint32_t movementMessage = 0x54111123;
constexpr std::uint32_t useMessage = 0x52526858;
constexpr std::uint32_t reloadMessage = 0x26515E61;
constexpr std::uint32_t hitMessage = 0x46002F16;
constexpr std::uint32_t missMessage = 0x5C654B28;
constexpr std::uint32_t toadWeapon = 300704;
constexpr std::uint32_t hunter = 5, marksman = 6, veteran = 7;
constexpr std::uint32_t rifleID = 10;
// Where the default characters stand, beside the practice toad.
constexpr float homeX = 52.625f, homeY = 14.75f, homeZ = 56.875f;

std::uint32_t word(const packetBytes& p, std::size_t i) { return getBE32(p, 36 + 4 * i); }
std::string f32(float v) { return be32(std::bit_cast<std::uint32_t>(v)); }

// The later layout: a 13-byte message header, the body from byte 29.

struct AfterFightE2E : worldE2E {
  std::uint32_t toad = 0;

  // A first run makes the database; then two stored characters with a password:
  // the hunter (wounded, sturdy: it heals every counted step while seated, one
  // toad short of level 2) and the marksman with an empty rifle and 100 rounds.
  void seed() {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (const auto& [id, name, experience, health] :
         {std::tuple{hunter, "Hunter", 1445, 20}, std::tuple{marksman, "Marksman", 0, 200}}) {
      storeCharacter(*db, id, name, "quiver",
                     {{"playfield", 950},
                      {"position_x", homeX},
                      {"position_y", homeY},
                      {"position_z", homeZ},
                      {"rotation_w", 1},
                      {"level", 1},
                      {"experience", experience},
                      {"profession", 1},
                      {"appearance_breed", 1},
                      {"improvement_points", 1500},
                      {"abilities_strength", 10},
                      {"abilities_agility", 10},
                      {"abilities_stamina", 800},
                      {"abilities_intelligence", 10},
                      {"abilities_sense", 10},
                      {"abilities_psychic", 10},
                      {"body_martial_arts", 40},
                      {"ranged_assault_rifle", 40},
                      {"health", health}});
    }
    // The Rivet Carbine (clip 30) in the marksman's hand, a stack of 100
    // Rivet Cartridges in its first inventory slot.
    storeItem(*db, 10, 51018, 300010, 20, marksman, 6);
    storeItem(*db, 11, 51005, 300011, 1, marksman, 64, 100);
    ASSERT_FALSE(db->close());
  }
  gameClient enter(std::uint32_t id, const char* name, std::uint16_t first = 1) {
    EXPECT_FALSE(login->send(loginRequest(0x25, credentials(name, "quiver"))));
    auto list = login->readPacket(credentialReplyTimeout);
    EXPECT_TRUE(list && !list->empty()) << server->output();
    select(id);
    return joinWorld(id, first);
  }
  // Reads the hunter's messages until `done` says so; fails after 60 s of silence.
  template <typename F>
  void until(gameClient& c, F done) {
    for (;;) {
      auto p = c.readPacket(60s);
      ASSERT_TRUE(p && !p->empty()) << server->output();
      if (isGame(*p) && done(*p)) return;
    }
  }
  // Attacks the toad and reads until it dies.
  void killToad(gameClient& c, std::uint32_t who = hunter) {
    bool echoed = false;
    auto next = std::chrono::steady_clock::now();
    const auto deadline = next + 90s;
    for (bool died = false; !died;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server->output();
      if (!echoed && std::chrono::steady_clock::now() >= next) {
        ASSERT_FALSE(c.send(gameFrame(attackMessage, who, be32(characterIdentity) + be32(toad) + '\x01')));
        next += 3s;
      }
      auto p = c.readPacket(echoed ? 60s : 3s);
      if (!p && !echoed) continue;
      ASSERT_TRUE(p && !p->empty()) << server->output();
      if (!isGame(*p)) continue;
      if (is(*p, attackMessage, who) && word(*p, 1) == toad) echoed = true;
      died = is(*p, actionMessage, toad) && word(*p, 0) == 99;
    }
  }
};

TEST_F(AfterFightE2E, KillsPayAndLevelASeatedHunterHealsAndAMarksmanReloads) {
  seed();
  start();
  gameClient archer = enter(marksman, "Marksman", laterLayoutMark);
  ASSERT_FALSE(archer.send(laterFrame(0x570C2039, marksman, "")));
  gameClient fighter = enter(hunter, "Hunter");
  for (const auto& p : readUntil(fighter, gameTimeMessage, hunter)) {
    if (typeOf(p) == npcCombatMessage && word(p, 1) == toadWeapon) toad = aboutOf(p);
  }
  ASSERT_NE(toad, 0u) << server->output();
  ASSERT_FALSE(fighter.send(gameFrame(characterReadyMessage, hunter, "")));

  // An empty rifle: the attack starts, and its first swing stops it.
  ASSERT_FALSE(archer.send(laterFrame(attackMessage, marksman, be32(characterIdentity) + be32(toad) + '\x01')));
  bool started = false;
  for (bool stopped = false; !stopped;) {
    auto p = archer.readPacket(60s);
    ASSERT_TRUE(p && !p->empty()) << server->output();
    if (!isGame(*p) || laterAbout(*p) != marksman) continue;
    if (laterType(*p) == attackMessage) started = true;
    EXPECT_NE(laterType(*p), hitMessage) << "no shot without a round";
    EXPECT_NE(laterType(*p), missMessage) << "no shot without a round";
    stopped = laterType(*p) == stopMessage && started;
  }

  // The reload: the stack in the first inventory slot (48 in this layout) into the hand (101, 6).
  ASSERT_FALSE(archer.send(laterFrame(useMessage, marksman,
                                      be32(0) + be32(1) + be32(5) + be32(0) + be32(characterIdentity) + be32(marksman) +
                                          be32(104) + be32(48) + be32(101) + be32(6))));
  std::optional<std::uint32_t> answer;
  for (bool result = false; !result;) {
    auto p = archer.readPacket(60s);
    ASSERT_TRUE(p && !p->empty()) << server->output();
    if (!isGame(*p) || laterAbout(*p) != marksman) continue;
    if (laterType(*p) == useMessage) answer = laterWord(*p, 0);
    if (laterType(*p) != reloadMessage) continue;
    result = true;
    EXPECT_EQ(answer, 1u) << "the use reply comes first";
    const std::vector<std::uint32_t> words{104, 48, 51018, rifleID, 70, 30, 0};
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(laterWord(*p, i), words[i]) << i;
  }

  // The kill raises the hunter to level 2.
  killToad(fighter);
  std::optional<packetBytes> level;
  until(fighter, [&](const packetBytes& p) {
    if (is(p, levelMessage, hunter)) level = p;
    EXPECT_FALSE(is(p, statMessage, hunter) && word(p, 0) == 52) << "a new level is told by the level message";
    return level && is(p, statMessage, hunter) && word(p, 0) == 54;
  });
  ASSERT_TRUE(level);
  const std::vector<std::uint32_t> words{2, 1500 + 4000, 1455, 1450, 1450 + 2050, 0, 2, 10};
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(word(*level, i), words[i]) << i;

  // Seated, the wounded hunter is told of its health rising.
  ASSERT_FALSE(fighter.send(
      gameFrame(movementMessage, hunter,
                be32(28) + f32(homeX) + f32(homeY) + f32(homeZ) + f32(0) + f32(0) + f32(0) + f32(1) + f32(0))));
  std::optional<std::uint32_t> first;
  until(fighter, [&](const packetBytes& p) {
    if (!is(p, healthMessage, hunter)) return false;
    if (!first) first = word(p, 0);
    return word(p, 0) > *first;
  });

  login->close();
  server->sendSignal(SIGINT);
  const auto ended = server->wait(60s);
  ASSERT_TRUE(ended && ended->status && *ended->status == 0) << server->output();
  server.reset();
  databaseOptions o;
  o.path = (dir.path() / "run" / "data" / "world.sqlite").string();
  auto db = database::open(o);
  ASSERT_TRUE(db) << db.error().message();
  const auto value = [&](const char* sql) {
    auto v = (*db)->queryValue<std::int64_t>(sql);
    return v && *v ? **v : -1;
  };
  EXPECT_EQ(value("SELECT ammo FROM items WHERE id = 10"), 30);
  EXPECT_EQ(value("SELECT count FROM items WHERE id = 11"), 70);
  EXPECT_EQ(value("SELECT level FROM characters WHERE id = 5"), 2);
  EXPECT_EQ(value("SELECT experience FROM characters WHERE id = 5"), 5);
  EXPECT_EQ(value("SELECT improvement_points FROM characters WHERE id = 5"), 5500);
}

TEST_F(AfterFightE2E, KillsWithinALevelAreToldByTheExperienceStatAloneAlsoAfterThePreyCameBack) {
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeCharacter(*db, veteran, "Veteran", "quiver",
                   {{"playfield", 950},
                    {"position_x", homeX},
                    {"position_y", homeY},
                    {"position_z", homeZ},
                    {"rotation_w", 1},
                    {"level", 1},
                    {"experience", 0},
                    {"profession", 1},
                    {"appearance_breed", 1},
                    {"abilities_strength", 10},
                    {"abilities_agility", 10},
                    {"abilities_stamina", 800},
                    {"abilities_intelligence", 10},
                    {"abilities_sense", 10},
                    {"abilities_psychic", 10},
                    {"body_martial_arts", 40},
                    {"health", 2000}});
    ASSERT_FALSE(db->close());
  }
  start();
  gameClient fighter = enter(veteran, "Veteran");
  for (const auto& p : readUntil(fighter, gameTimeMessage, veteran)) {
    if (typeOf(p) == npcCombatMessage && word(p, 1) == toadWeapon) toad = aboutOf(p);
  }
  ASSERT_NE(toad, 0u) << server->output();
  ASSERT_FALSE(fighter.send(gameFrame(characterReadyMessage, veteran, "")));

  std::uint32_t lastTotal = 0;
  for (int kill = 0; kill < 2; ++kill) {
    SCOPED_TRACE(kill);
    const std::uint32_t prey = toad;
    killToad(fighter, veteran);
    std::uint32_t successor = 0;
    bool told = false;
    // The experience stat follows the kill; the toad's successor appears within its 30 s.
    until(fighter, [&](const packetBytes& p) {
      EXPECT_FALSE(is(p, levelMessage, veteran)) << "no new level";
      if (is(p, statMessage, veteran) && word(p, 0) == 52) {
        EXPECT_GT(word(p, 1), lastTotal);
        lastTotal = word(p, 1);
        told = true;
      }
      if (typeOf(p) == npcCombatMessage && word(p, 1) == toadWeapon && aboutOf(p) != prey) successor = aboutOf(p);
      return told && (kill == 1 || successor != 0);
    });
    toad = successor;
  }

  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  auto level = db->queryValue<std::int64_t>("SELECT level FROM characters WHERE id = ?", veteran);
  ASSERT_TRUE(level && *level);
  EXPECT_EQ(**level, 1);
  auto experience = db->queryValue<std::int64_t>("SELECT experience FROM characters WHERE id = ?", veteran);
  ASSERT_TRUE(experience && *experience);
  EXPECT_EQ(**experience, lastTotal) << "two kills' experience stored";
}

}  // namespace
}  // namespace qv::testing
