// The collision world with the real executable: in the shop interior 1180
// (one room, 20 × 20 units, floor at 1) a movement out of the room is put
// back, the mover is told with action 148 and the others see the corrected
// place; outdoors a character dropped into the air walks on along the ground.
#include "database/sql.hpp"
#include "e2e/world_e2e.hpp"

#include <bit>
#include <filesystem>
#include <thread>

namespace qv::testing {
namespace {

constexpr std::uint32_t collisionMovementMessage = 0x54111123;
constexpr std::uint32_t walkForward = 1;
constexpr std::uint32_t stopForward = 2;
constexpr std::uint32_t correction = 148;
constexpr std::uint32_t interior = 1180;

std::string collisionF32(float v) { return be32(std::bit_cast<std::uint32_t>(v)); }
float floatAt(const packetBytes& p, std::size_t at) { return std::bit_cast<float>(getBE32(p, at)); }

// A native movement body: the action, the position, an upright rotation and
// a zero turn angle.
std::string movementBody(std::uint32_t action, float x, float y, float z) {
  return be32(action) + collisionF32(x) + collisionF32(y) + collisionF32(z) + collisionF32(0) + collisionF32(0) +
         collisionF32(0) + collisionF32(1) + collisionF32(0);
}

// The action and position of a movement message (its body starts at 36).
struct movement {
  std::uint32_t action;
  float x, y, z;
};
movement movementIn(const packetBytes& p) { return {getBE32(p, 36), floatAt(p, 40), floatAt(p, 44), floatAt(p, 48)}; }

struct CollisionE2E : worldE2E {
  static constexpr const char* password = "correct horse";

  // Puts the stored characters at (x, y, z) of the playfield and gives each
  // the password "correct horse", so that a later start can list them.
  void place(const std::vector<std::uint32_t>& ids, std::uint32_t playfield, float x, float y, float z) {
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (std::uint32_t id : ids) {
      ASSERT_FALSE(
          db->exec("UPDATE characters SET playfield = ?, position_x = ?, position_y = ?, position_z = ? "
                   "WHERE id = ?",
                   playfield, double(x), double(y), double(z), id));
      setCredentials(*db, id, explorer(id), password);
    }
    ASSERT_FALSE(db->close());
  }
  static std::string explorer(std::uint32_t id) { return fmt::format("Local Explorer {}", id); }
};

TEST_F(CollisionE2E, AMoveOutOfTheInteriorRoomIsPutBackForTheMoverAndForThoseWhoSeeIt) {
  start();
  const std::uint32_t a = newCharacter();
  const std::uint32_t b = newCharacter();
  stop();
  place({a, b}, interior, 10.5f, 1.01f, 10.5f);
  start();
  list(explorer(a), password);
  list(explorer(b), password);
  gameClient first = enterReady(a);
  gameClient second = enterReady(b);
  (void)readUntil(first, characterMessage, b);
  // B's ready handled before A moves: the two arrive on different connections,
  // and a ready handled after A's walk shows B the walking A once more (a
  // position update at the corrected place) among the moves read below.
  (void)readUntil(second, characterReadyMessage, b);

  // Out of the room (it ends at x = 20): A stays where it was.
  ASSERT_FALSE(first.send(gameFrame(collisionMovementMessage, a, movementBody(walkForward, 30.5f, 1.01f, 10.5f))));
  const auto own = readUntil(first, collisionMovementMessage, a);
  ASSERT_FALSE(own.empty());
  const movement told = movementIn(own.back());
  EXPECT_EQ(told.action, correction);
  EXPECT_FLOAT_EQ(told.x, 10.5f);
  EXPECT_FLOAT_EQ(told.z, 10.5f);
  EXPECT_NEAR(told.y, 1.01f, 1e-4);

  const auto seen = readUntil(second, collisionMovementMessage, a);
  ASSERT_FALSE(seen.empty());
  for (const auto& p : seen) {
    if (!is(p, collisionMovementMessage, a)) continue;
    const movement relayed = movementIn(p);
    EXPECT_EQ(relayed.action, walkForward);
    EXPECT_FLOAT_EQ(relayed.x, 10.5f) << "never the place outside the room";
    EXPECT_FLOAT_EQ(relayed.z, 10.5f);
  }

  // Within the room the movement is taken as it is, without a correction.
  ASSERT_FALSE(first.send(gameFrame(collisionMovementMessage, a, movementBody(stopForward, 12.5f, 1.01f, 10.5f))));
  const auto moved = readUntil(second, collisionMovementMessage, a);
  ASSERT_FALSE(moved.empty());
  EXPECT_FLOAT_EQ(movementIn(moved.back()).x, 12.5f);
  first.close();
  second.close();
}

TEST_F(CollisionE2E, AWalkerOutdoorsKeepsToTheGround) {
  start();
  const std::uint32_t a = newCharacter();
  gameClient first = enterReady(a);
  // 16 units above the flat ground of playfield 950 (at 14.75), walking: the
  // character falls to the ground and walks on along it.
  ASSERT_FALSE(first.send(gameFrame(collisionMovementMessage, a, movementBody(walkForward, 50.5f, 30, 50.5f))));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  first.close();
  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  const auto y = db->queryValue<double>(fmt::format("SELECT position_y FROM characters WHERE id = {}", a));
  const auto z = db->queryValue<double>(fmt::format("SELECT position_z FROM characters WHERE id = {}", a));
  ASSERT_TRUE(y && *y && z && *z);
  EXPECT_NEAR(**y, 14.76, 0.01);
  EXPECT_GT(**z, 51.5) << "walked on";
  ASSERT_FALSE(db->close());
}

}  // namespace
}  // namespace qv::testing
