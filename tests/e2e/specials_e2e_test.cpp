// Weapon specials and training with the real executable: beside the practice
// toad, a player of the later layout strikes it with dimach, which is
// answered with the special's result and the skill's lock, stored at once;
// a second dimach during the lock is refused; a training snapshot is
// answered with the skill list and the improvement points, which are stored.
#include "database/sql.hpp"
#include "e2e/world_e2e.hpp"

#include <chrono>
#include <filesystem>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t specialsNpcCombatMessage = 0x1D3C0F1C;
constexpr std::uint32_t specialsActionMessage = 0x5E477770;
constexpr std::uint32_t specialsStatMessage = 0x2B333D6E;
constexpr std::uint32_t specialMessage = 0x51492120;
constexpr std::uint32_t specialResult = 0x754F1115;
constexpr std::uint32_t trainingMessage = 0x3E205660;
constexpr std::uint32_t specialsToadWeapon = 300704;
constexpr std::uint32_t dimach = 144;
constexpr std::uint32_t fighter = 5;
constexpr std::uint32_t cheapSkill = 101;  // a factor of 20 for profession 1
constexpr float specialsHomeX = 52.625f, specialsHomeY = 14.75f, specialsHomeZ = 56.875f;

struct SpecialsE2E : worldE2E {
  std::optional<gameClient> c;
  std::uint32_t toad = 0;

  std::int64_t live(const std::string& sql) {
    databaseOptions o;
    o.path = (runDir() / "data" / "world.sqlite").string();
    auto db = database::open(o);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return -1;
    auto v = (*db)->queryValue<std::int64_t>(sql);
    (void)(*db)->close();
    return v && *v ? **v : -1;
  }
  // The next message of `type` about the fighter; every other message is passed over.
  packetBytes next(std::uint32_t type) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      EXPECT_LT(std::chrono::steady_clock::now(), deadline) << server->output();
      if (std::chrono::steady_clock::now() >= deadline) return {};
      auto p = c->readPacket(30s);
      EXPECT_TRUE(p && !p->empty()) << server->output();
      if (!p || p->empty()) return {};
      if (isGame(*p) && laterAbout(*p) == fighter && laterType(*p) == type) return *p;
      EXPECT_NE(laterType(*p) == specialResult && laterAbout(*p) == fighter, true) << "an unexpected special";
    }
  }
  // The next stat message of `stat` about the fighter; its value.
  std::uint32_t nextStat(std::uint32_t stat) {
    for (;;) {
      const auto p = next(specialsStatMessage);
      if (p.empty()) return 0xFFFFFFFF;
      if (laterWord(p, 0) == stat) return laterWord(p, 1);
    }
  }
  std::string trainingBody(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
    std::string body = be32(75);
    for (const auto& [stat, value] : entries) body += be32(stat) + be32(value);
    return body;
  }
};

TEST_F(SpecialsE2E, ADimachIsAnsweredAndLockedATrainingIsStored) {
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeCharacter(*db, fighter, "Pugilist", "fist",
                   {{"playfield", 950},
                    {"position_x", specialsHomeX},
                    {"position_y", specialsHomeY},
                    {"position_z", specialsHomeZ},
                    {"rotation_w", 1},
                    {"level", 1},
                    {"profession", 1},
                    {"appearance_breed", 1},
                    {"improvement_points", 500}});
    ASSERT_FALSE(db->close());
  }
  start();
  list("Pugilist", "fist");
  select(fighter);
  c.emplace(joinWorld(fighter, laterLayoutMark));
  for (bool pictured = false; !pictured;) {
    auto p = c->readPacket(20s);
    ASSERT_TRUE(p && !p->empty()) << server->output();
    if (!isGame(*p)) continue;
    if (laterType(*p) == specialsNpcCombatMessage && laterWord(*p, 1) == specialsToadWeapon) toad = laterAbout(*p);
    pictured = laterType(*p) == gameTimeMessage;
  }
  ASSERT_NE(toad, 0u) << server->output();
  ASSERT_FALSE(c->send(laterFrame(characterReadyMessage, fighter, "")));

  // Dimach: the result, then the lock of 1800 s, stored at once.
  const std::string strike = be32(characterIdentity) + be32(toad) + be32(dimach);
  ASSERT_FALSE(c->send(laterFrame(specialMessage, fighter, strike)));
  const auto result = next(specialResult);
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(laterWord(result, 0), 0u);
  EXPECT_EQ(laterWord(result, 3), characterIdentity);
  EXPECT_EQ(laterWord(result, 4), toad);
  EXPECT_EQ(laterWord(result, 5), dimach);
  packetBytes lock;
  while (lock.empty() || laterWord(lock, 0) != 170) lock = next(specialsActionMessage);
  EXPECT_EQ(laterWord(lock, 3), dimach);
  EXPECT_EQ(laterWord(lock, 4), 1800u);
  EXPECT_EQ(live("SELECT count(*) FROM skill_locks WHERE player_id=5 AND skill=144"), 1);

  // Locked: the second dimach is refused without a word; an empty snapshot
  // (every value lowered) after it is answered with the server's values.
  ASSERT_FALSE(c->send(laterFrame(specialMessage, fighter, strike)));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> zeros;
  for (std::uint32_t i = 0; i < 75; ++i) zeros.emplace_back(0, 0);
  ASSERT_FALSE(c->send(laterFrame(trainingMessage, fighter, trainingBody(zeros))));
  const auto list = next(trainingMessage);
  ASSERT_EQ(list.size() >= 29 + 4 + 75 * 8, true);
  EXPECT_EQ(laterWord(list, 0), 75u);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> values;
  std::uint32_t from = 0;
  for (std::size_t k = 0; k < 75; ++k) {
    values.emplace_back(laterWord(list, 1 + 2 * k), laterWord(list, 2 + 2 * k));
    if (values.back().first == cheapSkill) from = values.back().second;
  }
  EXPECT_EQ(nextStat(53), 500u) << "the improvement points, unchanged";

  // One point of a factor-20 skill costs 20 × from tenths, rounded up.
  for (auto& [stat, value] : values)
    if (stat == cheapSkill) value = from + 1;
  ASSERT_FALSE(c->send(laterFrame(trainingMessage, fighter, trainingBody(values))));
  const auto trained = next(trainingMessage);
  for (std::size_t k = 0; k < 75; ++k)
    if (laterWord(trained, 1 + 2 * k) == cheapSkill) {
      EXPECT_EQ(laterWord(trained, 2 + 2 * k), from + 1);
    }
  const std::uint32_t left = 500 - (20 * from + 9) / 10;
  EXPECT_EQ(nextStat(53), left);
  EXPECT_EQ(live("SELECT improvement_points FROM characters WHERE id=5"), left);
}

}  // namespace
}  // namespace qv::testing
