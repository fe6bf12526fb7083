// The fixed scene of the training ground with the real executable: a client
// of the later layout joins and is shown the dewcaps and the city door; it
// picks a dewcap (echoed to it, removed for the other player, stored as
// depleted after the stop), walks up to the city door, which opens for both,
// and back, which closes it; the notice board beside the start shows its
// text.
#include "database/sql.hpp"
#include "e2e/world_e2e.hpp"

#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t itemDescriptionMessage = 0x3B11256F;
constexpr std::uint32_t doorStatusMessage = 0x4C7D403B;
constexpr std::uint32_t sceneItemMoveMessage = 0x47537A24;
constexpr std::uint32_t sceneShortPoseMessage = 0x2D2B2169;
constexpr std::uint32_t sceneUseMessage = 0x52526858;
constexpr std::uint32_t sceneFeedbackMessage = 0x5F4B442A;
constexpr std::uint32_t cityDoor = 3230095002;
constexpr std::uint32_t noticeBoard = 3221226020;
constexpr std::uint32_t sceneTurn = 20;
// Where the default characters stand.
constexpr float sceneHomeX = 52.625f, sceneHomeY = 14.75f, sceneHomeZ = 56.875f;

float laterFloat(const packetBytes& p, std::size_t at) { return std::bit_cast<float>(getBE32(p, 29 + at)); }
std::string sceneBe16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// The later layout's compact pose: a turn in place at (x, y, z), upright.
std::string pose(float x, float y, float z) {
  return std::string(1, static_cast<char>(sceneTurn)) + sceneBe16(static_cast<std::uint16_t>(x * 8)) +
         sceneBe16(static_cast<std::uint16_t>(y * 16)) + sceneBe16(static_cast<std::uint16_t>(z * 8)) + sceneBe16(0) +
         sceneBe16(0) + sceneBe16(0) + sceneBe16(16384);
}

struct SceneE2E : worldE2E {
  // Reads later-layout game messages until `done` holds for one, for at
  // most a minute.
  std::vector<packetBytes> until(gameClient& c, const std::function<bool(const packetBytes&)>& done) {
    std::vector<packetBytes> out;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::string seen;
        for (const auto& q : out) seen += std::to_string(laterType(q)) + "/" + std::to_string(laterAbout(q)) + " ";
        ADD_FAILURE() << "the awaited message did not come; seen: " << seen << "\n" << server->output();
        return out;
      }
      auto p = c.readPacket(30s);
      if (!p || p->empty()) {
        ADD_FAILURE() << (p ? "stream ended" : p.error().message()) << "\n" << server->output();
        return out;
      }
      // A later-layout message without a body is 29 bytes long.
      if (p->size() < 29 || getBE16(*p, 2) != gamePacket) continue;
      out.push_back(*p);
      if (done(*p)) return out;
    }
  }
  gameClient enter(std::uint32_t id) {
    select(id);
    gameClient c = joinWorld(id, laterLayoutMark);
    return c;
  }
  static bool doorState(const packetBytes& p, bool open) {
    return laterType(p) == doorStatusMessage && laterAbout(p) == cityDoor && p[29 + 5] == (open ? 1 : 0);
  }
};

TEST_F(SceneE2E, ALaterClientSeesPicksAndOpensTheSceneOfTheTrainingGround) {
  start();
  const std::uint32_t a = newCharacter();
  const std::uint32_t b = newCharacter();
  gameClient first = enter(a);
  const auto picture = until(first, [&](const packetBytes& p) { return laterType(p) == gameTimeMessage; });
  std::uint32_t dewcap = 0;
  bool closedDoor = false;
  for (const auto& p : picture) {
    if (doorState(p, false)) closedDoor = true;
    if (laterType(p) != itemDescriptionMessage) continue;
    EXPECT_EQ(getBE32(p, 20), 51005u);
    const float dx = laterFloat(p, 12) - sceneHomeX, dy = laterFloat(p, 16) - sceneHomeY,
                dz = laterFloat(p, 20) - sceneHomeZ;
    if (dx * dx + dy * dy + dz * dz <= 25) dewcap = laterAbout(p);
  }
  EXPECT_TRUE(closedDoor) << "the city door's state is part of the scene";
  ASSERT_NE(dewcap, 0u) << "a dewcap stands within reach of the start";
  ASSERT_FALSE(first.send(laterFrame(characterReadyMessage, a, "")));

  gameClient second = enter(b);
  (void)until(second, [&](const packetBytes& p) { return laterType(p) == gameTimeMessage; });
  ASSERT_FALSE(second.send(laterFrame(characterReadyMessage, b, "")));

  // The notice board by the start: the use granted, then its text. Its
  // answer also shows that the second client is done loading, so that it is
  // told of what happens next.
  ASSERT_FALSE(second.send(laterFrame(
      sceneUseMessage, b,
      be32(0) + be32(1) + be32(3) + be32(1) + be32(characterIdentity) + be32(b) + be32(51005) + be32(noticeBoard))));
  std::optional<std::uint32_t> answer;
  const auto told = until(second, [&](const packetBytes& p) {
    if (laterType(p) == sceneUseMessage && laterAbout(p) == b) answer = laterWord(p, 0);
    return laterType(p) == sceneFeedbackMessage && laterAbout(p) == b;
  });
  EXPECT_EQ(answer, 1u) << "the use reply comes first";
  ASSERT_FALSE(told.empty());
  const packetBytes& text = told.back();
  const std::uint32_t length = laterWord(text, 0);
  ASSERT_GE(text.size(), 33 + length);
  EXPECT_TRUE(std::string(text.begin() + 33, text.begin() + 33 + length).starts_with("Recruits: dewcaps"));

  // The pick-up: echoed, then removed, for the picker; removed for the other.
  ASSERT_FALSE(
      first.send(laterFrame(sceneItemMoveMessage, a, be32(51005) + be32(dewcap) + be32(0) + be32(0) + be32(111))));
  const auto picked =
      until(first, [&](const packetBytes& p) { return laterType(p) == removalMessage && laterAbout(p) == dewcap; });
  bool echoed = false;
  for (const auto& p : picked) {
    if (laterType(p) != sceneItemMoveMessage) continue;
    echoed = true;
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(laterWord(p, i), (std::array{51005u, dewcap, 0u, 0u, 111u}[i]));
  }
  EXPECT_TRUE(echoed);
  (void)until(second, [&](const packetBytes& p) { return laterType(p) == removalMessage && laterAbout(p) == dewcap; });

  // Three units from the door it opens for both; back home it closes.
  ASSERT_FALSE(first.send(laterFrame(sceneShortPoseMessage, a, pose(52, sceneHomeY, 73))));
  (void)until(first, [](const packetBytes& p) { return doorState(p, true); });
  (void)until(second, [](const packetBytes& p) { return doorState(p, true); });
  ASSERT_FALSE(first.send(laterFrame(sceneShortPoseMessage, a, pose(sceneHomeX, sceneHomeY, sceneHomeZ))));
  (void)until(first, [](const packetBytes& p) { return doorState(p, false); });
  (void)until(second, [](const packetBytes& p) { return doorState(p, false); });

  first.close();
  second.close();
  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  auto depleted = db->queryValue<std::int64_t>("SELECT count(*) FROM resource_depletions");
  auto carried = db->queryValue<std::int64_t>("SELECT count(*) FROM item_locations WHERE item_id = ? AND player_id = ?",
                                              dewcap, a);
  ASSERT_TRUE(depleted && carried);
  EXPECT_EQ(depleted->value_or(0), 1);
  EXPECT_EQ(carried->value_or(0), 1);
}

}  // namespace
}  // namespace qv::testing
