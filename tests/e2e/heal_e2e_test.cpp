// Heals and periodic effects with the real executable, beside the practice
// toad: a healer of the later client layout mends a wounded companion (the
// report to the healer, the notice to the companion, the stored health), and
// casts a periodic hit on the toad, whose ticks arrive as nano damage after
// the effect has started.
#include "database/sql.hpp"
#include "e2e/world_e2e.hpp"

#include <chrono>
#include <thread>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t healNpcCombatMessage = 0x1D3C0F1C;
constexpr std::uint32_t healActionMessage = 0x5E477770;
constexpr std::uint32_t nanoDamageMessage = 0x4727213E;
constexpr std::uint32_t healToadWeapon = 300704;
constexpr std::uint32_t mend = 310006;         // heals 20 to 30
constexpr std::uint32_t creepingRot = 310005;  // 8 to 12 damage of type 92, five ticks 2 s apart
constexpr std::uint32_t healer = 5, companion = 6;
// Where the default characters stand, about 3.6 m from the practice toad.
constexpr float healHomeX = 52.625f, healHomeY = 14.75f, healHomeZ = 56.875f;

std::string castBody(std::uint32_t target, std::uint32_t program) {
  return be32(19) + be32(characterIdentity) + be32(target) + be32(53019) + be32(program);
}

struct HealE2E : worldE2E {
  // The healer knows both programs; the companion is down to 2 health.
  void seed() {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (const auto& [id, name, health] : {std::tuple{healer, "Healer", 1000}, std::tuple{companion, "Companion", 2}}) {
      storeCharacter(*db, id, name, "balm",
                     {{"playfield", 950},
                      {"position_x", healHomeX},
                      {"position_y", healHomeY},
                      {"position_z", healHomeZ},
                      {"rotation_w", 1},
                      {"level", 1},
                      {"profession", 1},
                      {"appearance_breed", 1},
                      {"nano", 60},
                      {"health", health}});
    }
    for (std::uint32_t program : {mend, creepingRot})
      ASSERT_FALSE(db->exec("INSERT INTO learned_nanos (player_id, nano_id) VALUES (?, ?)", healer, program));
    ASSERT_FALSE(db->close());
  }
  std::int64_t storedHealth(std::uint32_t id) {
    auto db = openWorld();
    if (!db) return -1;
    auto health = db->queryValue<std::int64_t>("SELECT health FROM characters WHERE id=?", id);
    (void)db->close();
    return health && *health ? **health : -1;
  }
  // Joins a stored character with the later layout and says it is ready;
  // answers the toad's id from its combat settings in the first picture.
  std::uint32_t enter(std::optional<gameClient>& c, std::uint32_t id, const char* name) {
    std::uint32_t toad = 0;
    c.emplace(enterLater(id, name, "balm", [&](const packetBytes& p) {
      if (laterType(p) == healNpcCombatMessage && laterWord(p, 1) == healToadWeapon) toad = laterAbout(p);
    }));
    return toad;
  }
  // Reads `c`'s game messages until `done` holds; fails after 60 s.
  template <typename F>
  void until(gameClient& c, F done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server->output();
      auto p = c.readPacket(30s);
      ASSERT_TRUE(p && !p->empty()) << server->output();
      if (isGame(*p) && done(*p)) return;
    }
  }
};

TEST_F(HealE2E, AHealReportsToBothAndRaisesTheCompanionAndAPeriodicHitTicksOnTheToad) {
  seed();
  start();
  std::optional<gameClient> mate, medic;
  const std::uint32_t toad = enter(mate, companion, "Companion");
  ASSERT_NE(enter(medic, healer, "Healer"), 0u);
  ASSERT_NE(toad, 0u) << "the practice toad stands in view of the arrival point\n" << server->output();
  // Let both arrivals settle before casting: a cast ends when its caster moves.
  std::this_thread::sleep_for(2s);

  ASSERT_FALSE(medic->send(laterFrame(healActionMessage, healer, castBody(companion, mend))));
  std::uint32_t reported = 0;
  until(*medic, [&](const packetBytes& p) {
    if (laterType(p) != healActionMessage || laterAbout(p) != healer) return false;
    EXPECT_NE(laterWord(p, 0), 108u) << "the heal was refused";
    if (laterWord(p, 0) == 108) return true;
    if (laterWord(p, 0) != 130) return false;
    EXPECT_EQ(laterWord(p, 2), companion);
    reported = laterWord(p, 4);
    return true;
  });
  EXPECT_GE(reported, 20u);
  EXPECT_LE(reported, 30u);
  std::uint32_t received = 0;
  until(*mate, [&](const packetBytes& p) {
    if (laterType(p) != healActionMessage || laterAbout(p) != companion || laterWord(p, 0) != 129) return false;
    EXPECT_EQ(laterWord(p, 2), healer);
    received = laterWord(p, 4);
    return true;
  });
  EXPECT_EQ(received, reported);
  EXPECT_EQ(storedHealth(companion), 2 + std::int64_t{reported}) << "the heal is stored with the cast";

  // The periodic hit: the effect starts on the toad, then its ticks hurt it.
  std::this_thread::sleep_for(3s);  // past the heal's recharge
  ASSERT_FALSE(medic->send(laterFrame(healActionMessage, healer, castBody(toad, creepingRot))));
  bool started = false;
  until(*medic, [&](const packetBytes& p) {
    if (laterType(p) == healActionMessage && laterAbout(p) == healer) {
      EXPECT_NE(laterWord(p, 0), 108u) << "refused";
    }
    if (laterType(p) == healActionMessage && laterAbout(p) == toad && laterWord(p, 0) == 177 &&
        laterWord(p, 2) == creepingRot)
      started = true;
    if (laterType(p) != nanoDamageMessage || laterAbout(p) != toad) return false;
    EXPECT_TRUE(started) << "a tick comes after the effect started";
    const auto damage = static_cast<std::int32_t>(laterWord(p, 0));
    EXPECT_LE(damage, -8);
    EXPECT_GE(damage, -12);
    EXPECT_EQ(laterWord(p, 1), 92u);
    return true;
  });
}

}  // namespace
}  // namespace qv::testing
