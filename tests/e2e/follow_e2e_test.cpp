// Following, sneaking, character information and social actions with the
// real executable: A (a client of the later layout) follows B, C sees it, a
// client that joins later is brought up to date by the replays.
#include "e2e/world_e2e.hpp"

#include <bit>

namespace qv::testing {
namespace {

constexpr std::uint32_t followMovementMessage = 0x54111123;
constexpr std::uint32_t followMessage = 0x260F3671;
constexpr std::uint32_t characterActionMessage = 0x5E477770;
constexpr std::uint32_t characterInfoMessage = 0x4D38242E;
constexpr std::uint32_t socialActionMessage = 0x3B290771;
constexpr std::uint32_t followWalkForward = 1;

// Near where the default characters stand.
constexpr float followHomeX = 52.625f, followHomeY = 14.75f, followHomeZ = 56.875f;

std::string followF32(float v) { return be32(std::bit_cast<std::uint32_t>(v)); }
std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// Where the later layout puts the message type, its subject and its body.
constexpr std::size_t followLaterType = 16, followLaterAbout = 24, laterBody = 29;

struct FollowE2E : worldE2E {
  std::uint32_t a = 0;
  std::optional<gameClient> later;

  packetBytes laterMessage(std::uint32_t type, const std::string& body) const {
    return worldFrame(gamePacket, be32(type) + be32(characterIdentity) + be32(a) + '\x01' + body, laterLayoutMark);
  }
  // A's messages up to and including the first of `type` about `about`.
  std::vector<packetBytes> readLaterUntil(std::uint32_t type, std::uint32_t about) {
    std::vector<packetBytes> out;
    for (;;) {
      auto p = later->readPacket(std::chrono::seconds(20));
      if (!p || p->empty()) {
        ADD_FAILURE() << "no later message " << std::hex << type << " about " << std::dec << about << "\n"
                      << server->output();
        return out;
      }
      if (p->size() < laterBody || getBE16(*p, 2) != gamePacket) continue;
      out.push_back(*p);
      if (getBE32(*p, followLaterType) == type && getBE32(*p, followLaterAbout) == about) return out;
    }
  }
  gameClient joinReady(std::uint32_t id) {
    select(id);
    gameClient c = joinWorld(id);
    (void)readUntil(c, gameTimeMessage, id);
    EXPECT_FALSE(c.send(gameFrame(characterReadyMessage, id, "")));
    return c;
  }
};

TEST_F(FollowE2E, AFollowIsSeenAndReplayedAndASneakTheInformationAndASocialActionAreAnswered) {
  start();
  a = newCharacter();
  const std::uint32_t b = newCharacter();
  const std::uint32_t c = newCharacter();
  const std::uint32_t d = newCharacter();
  gameClient atB = joinReady(b);
  gameClient atC = joinReady(c);
  select(a);
  later.emplace(joinWorld(a, laterLayoutMark));
  (void)readLaterUntil(gameTimeMessage, a);
  ASSERT_FALSE(later->send(laterMessage(characterReadyMessage, "")));
  (void)readUntil(atC, characterMessage, a);

  // A follows B; C, who knows both, sees it.
  ASSERT_FALSE(
      later->send(laterMessage(followMessage, be32(characterIdentity) + be32(b) + be32(0x40200000) + zeros(17))));
  const auto follow = readUntil(atC, followMessage, a);
  ASSERT_FALSE(follow.empty());
  EXPECT_EQ(getBE32(follow.back(), 36), characterIdentity);
  EXPECT_EQ(getBE32(follow.back(), 40), b);

  // B walks off; D joins and is shown both.
  ASSERT_FALSE(atB.send(gameFrame(followMovementMessage, b,
                                  be32(followWalkForward) + followF32(followHomeX) + followF32(followHomeY) +
                                      followF32(followHomeZ) + followF32(0) + followF32(0) + followF32(0) +
                                      followF32(1) + followF32(0))));
  (void)readUntil(atC, followMovementMessage, b);
  select(d);
  gameClient atD = joinWorld(d);
  const auto picture = readUntil(atD, gameTimeMessage, d);
  bool followReplayed = false, walkReplayed = false;
  for (const auto& p : picture) {
    if (is(p, followMessage, a) && getBE32(p, 40) == b) followReplayed = true;
    if (is(p, followMovementMessage, b) && getBE32(p, 36) == 20) walkReplayed = true;
  }
  EXPECT_TRUE(followReplayed) << server->output();
  EXPECT_TRUE(walkReplayed) << server->output();

  // A sneaks (which ends its follow) and is told with action 162.
  ASSERT_FALSE(later->send(laterMessage(characterActionMessage, be32(163) + zeros(16))));
  const auto sneak = readLaterUntil(characterActionMessage, a);
  ASSERT_FALSE(sneak.empty());
  EXPECT_EQ(getBE32(sneak.back(), laterBody), 162u);

  // The information about B.
  ASSERT_FALSE(
      later->send(laterMessage(characterActionMessage, be32(105) + be32(characterIdentity) + be32(b) + zeros(8))));
  const auto info = readLaterUntil(characterInfoMessage, b);
  ASSERT_FALSE(info.empty());
  EXPECT_GE(info.back()[laterBody + 1], 1) << "B's profession";
  EXPECT_GT(getBE32(info.back(), laterBody + 12), 0u) << "B's health";

  // A waves: answered to A and shown to C.
  ASSERT_FALSE(later->send(laterMessage(socialActionMessage, be32(0) + be32(7) + be32(5))));
  const auto own = readLaterUntil(socialActionMessage, a);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(getBE32(own.back(), laterBody), 1u);
  EXPECT_EQ(getBE32(own.back(), laterBody + 8), 5u);
  const auto seen = readUntil(atC, socialActionMessage, a);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(getBE32(seen.back(), 44), 5u);
  later->close();
}

}  // namespace
}  // namespace qv::testing
