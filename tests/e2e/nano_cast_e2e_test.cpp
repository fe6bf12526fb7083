// Casting with the real executable: beside the practice toad, a caster of
// the later client layout casts a hostile program it has learned. The cast is
// answered with the cast-started action and the new nano, the reservation is
// in the database at once; after the cast delay the completion, the nano
// damage and the kill arrive and the reservation is gone. A caster short of
// nano, one out of range and one walking are refused.
#include "database/sql.hpp"
#include "e2e/world_e2e.hpp"

#include <chrono>
#include <filesystem>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t nanoCastNpcCombatMessage = 0x1D3C0F1C;
constexpr std::uint32_t nanoCastActionMessage = 0x5E477770;
constexpr std::uint32_t nanoCastStatMessage = 0x2B333D6E;
constexpr std::uint32_t nanoCastMovementMessage = 0x54111123;
constexpr std::uint32_t nanoCastNanoDamageMessage = 0x4727213E;
constexpr std::uint32_t nanoCastToadWeapon = 300704;
constexpr std::uint32_t sparkLance = 310001;  // 30-50 damage, 20 nano points: costs 19
constexpr std::uint32_t cost = 19;
constexpr std::uint32_t caster = 5, novice = 6, distant = 7;
constexpr std::uint32_t nanoCastWalkForward = 1, nanoCastStopForward = 2;
// Where the default characters stand, about 3.6 m from the practice toad.
constexpr float nanoCastHomeX = 52.625f, nanoCastHomeY = 14.75f, nanoCastHomeZ = 56.875f;
// The ground there: a move sent at this height is settled on the spot; one
// sent higher starts a fall, and a cast ends when its caster moves.
constexpr float groundY = 14.75f;

// The later layout: a 13-byte message header, the body from byte 29.
std::string castBody(std::uint32_t target) {
  return be32(19) + be32(characterIdentity) + be32(target) + be32(53019) + be32(sparkLance);
}
std::string nanoCastBe16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// The later layout's movement record at the home position on the ground: the
// action, the position in eighths (y in sixteenths), an upright rotation, no
// turn.
std::string movementBody(std::uint32_t action) {
  return std::string(1, static_cast<char>(action)) + nanoCastBe16(static_cast<std::uint16_t>(nanoCastHomeX * 8)) +
         nanoCastBe16(static_cast<std::uint16_t>(groundY * 16)) +
         nanoCastBe16(static_cast<std::uint16_t>(nanoCastHomeZ * 8)) + nanoCastBe16(0) + nanoCastBe16(0) +
         nanoCastBe16(0) + nanoCastBe16(16384) + nanoCastBe16(0);
}

struct NanoCastE2E : worldE2E {
  // A first run makes the database; then three stored casters who know the
  // program: one with nano to spare, one short of it, one 26 m from the toad.
  void seed() {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (const auto& [id, name, nano, z] :
         {std::tuple{caster, "Caster", 30, nanoCastHomeZ}, std::tuple{novice, "Novice", 10, nanoCastHomeZ},
          std::tuple{distant, "Distant", 30, nanoCastHomeZ + 28.0f}}) {
      storeCharacter(*db, id, name, "wand",
                     {{"playfield", 950},
                      {"position_x", nanoCastHomeX},
                      {"position_y", nanoCastHomeY},
                      {"position_z", z},
                      {"rotation_w", 1},
                      {"level", 1},
                      {"profession", 1},
                      {"appearance_breed", 1},
                      {"nano", nano}});
      ASSERT_FALSE(db->exec("INSERT INTO learned_nanos (player_id, nano_id) VALUES (?, ?)", id, sparkLance));
    }
    ASSERT_FALSE(db->close());
  }
  // The caster's stored (nano, reserved nano), read beside the running server.
  std::pair<std::int64_t, std::int64_t> stored(std::uint32_t id) {
    databaseOptions o;
    o.path = (runDir() / "data" / "world.sqlite").string();
    auto db = database::open(o);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return {-1, -1};
    auto nano = (*db)->queryValue<std::int64_t>("SELECT nano FROM characters WHERE id=?", id);
    auto reserved = (*db)->queryValue<std::int64_t>("SELECT nano_reserved FROM characters WHERE id=?", id);
    (void)(*db)->close();
    return {nano && *nano ? **nano : -1, reserved && *reserved ? **reserved : -1};
  }
  // Joins a stored character with the later layout; answers the toad's id
  // from its combat settings in the first picture.
  std::uint32_t enter(std::optional<gameClient>& c, std::uint32_t id, const char* name) {
    std::uint32_t toad = 0;
    c.emplace(enterLater(id, name, "wand", [&](const packetBytes& p) {
      if (laterType(p) == nanoCastNpcCombatMessage && laterWord(p, 1) == nanoCastToadWeapon) toad = laterAbout(p);
    }));
    return toad;
  }
  // Reads `c`'s game messages about `id` until `done` holds; fails after 60 s.
  template <typename F>
  void until(gameClient& c, std::uint32_t id, F done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server->output();
      auto p = c.readPacket(30s);
      ASSERT_TRUE(p && !p->empty()) << server->output();
      if (isGame(*p) && laterAbout(*p) == id && done(*p)) return;
    }
  }
  // The first character action about `id` that `c` receives.
  std::uint32_t nextAction(gameClient& c, std::uint32_t id) {
    std::uint32_t action = 0;
    until(c, id, [&](const packetBytes& p) {
      if (laterType(p) != nanoCastActionMessage) return false;
      action = laterWord(p, 0);
      return true;
    });
    return action;
  }
};

TEST_F(NanoCastE2E, ACastReservesItsCostCompletesAfterItsDelayAndKillsTheToad) {
  seed();
  start();
  std::optional<gameClient> poor, far, wizard;

  // Refused: too little nano, too far, walking.
  const std::uint32_t toad = enter(poor, novice, "Novice");
  ASSERT_NE(toad, 0u) << "the practice toad stands in view of the arrival point\n" << server->output();
  ASSERT_FALSE(poor->send(laterFrame(nanoCastActionMessage, novice, castBody(toad))));
  EXPECT_EQ(nextAction(*poor, novice), 108u) << "10 nano for a cost of 19";
  EXPECT_EQ(stored(novice), (std::pair<std::int64_t, std::int64_t>{10, 0}));

  ASSERT_EQ(enter(far, distant, "Distant"), toad);
  ASSERT_FALSE(far->send(laterFrame(nanoCastActionMessage, distant, castBody(toad))));
  EXPECT_EQ(nextAction(*far, distant), 108u) << "26 m from the toad, the range is 20";

  ASSERT_EQ(enter(wizard, caster, "Caster"), toad);
  ASSERT_FALSE(wizard->send(laterFrame(nanoCastMovementMessage, caster, movementBody(nanoCastWalkForward))));
  ASSERT_FALSE(wizard->send(laterFrame(nanoCastActionMessage, caster, castBody(toad))));
  EXPECT_EQ(nextAction(*wizard, caster), 108u) << "no cast while walking";
  ASSERT_FALSE(wizard->send(laterFrame(nanoCastMovementMessage, caster, movementBody(nanoCastStopForward))));

  // Accepted: the start, the nano left, the reservation stored.
  ASSERT_FALSE(wizard->send(laterFrame(nanoCastActionMessage, caster, castBody(toad))));
  std::optional<std::uint32_t> started;
  until(*wizard, caster, [&](const packetBytes& p) {
    if (laterType(p) == nanoCastActionMessage) {
      EXPECT_EQ(laterWord(p, 0), 18u) << "the cast starts";
      if (laterWord(p, 0) == 18) {
        EXPECT_EQ(laterWord(p, 2), toad);
        EXPECT_EQ(laterWord(p, 4), sparkLance);
        started = laterWord(p, 0);
      }
    }
    return laterType(p) == nanoCastStatMessage && laterWord(p, 0) == 214;
  });
  ASSERT_TRUE(started);
  EXPECT_EQ(stored(caster), (std::pair<std::int64_t, std::int64_t>{30 - cost, cost}));

  // After the delay: the completion, the damage and the kill; the reservation is spent.
  bool completed = false, damaged = false, killed = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!killed) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server->output();
    auto p = wizard->readPacket(30s);
    ASSERT_TRUE(p && !p->empty()) << "no kill\n" << server->output();
    if (!isGame(*p)) continue;
    if (laterType(*p) == nanoCastActionMessage && laterAbout(*p) == caster && laterWord(*p, 0) == 107) {
      completed = true;
      EXPECT_EQ(laterWord(*p, 4), sparkLance);
    }
    if (laterType(*p) == nanoCastNanoDamageMessage && laterAbout(*p) == toad) {
      EXPECT_TRUE(completed) << "the completion comes first";
      damaged = true;
      EXPECT_EQ(laterWord(*p, 0), static_cast<std::uint32_t>(-12)) << "the toad's 12 health, negated";
      EXPECT_EQ(laterWord(*p, 1), 90u);
    }
    if (laterType(*p) == nanoCastActionMessage && laterAbout(*p) == toad && laterWord(*p, 0) == 153) {
      EXPECT_TRUE(damaged) << "the kill follows the damage";
      EXPECT_EQ(laterWord(*p, 4), 5u);
      killed = true;
    }
  }
  EXPECT_EQ(stored(caster), (std::pair<std::int64_t, std::int64_t>{30 - cost, 0}));
}

}  // namespace
}  // namespace qv::testing
