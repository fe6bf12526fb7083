// NPC life with the real executable on playfield 950: a client near the
// roaming bramble stalkers sees them walk (route messages) and stop (the
// still route message and the walk movement state); the practice toad,
// attacked from a few metres, runs at its attacker along a planned route
// and stops within reach.
#include "e2e/world_e2e.hpp"

#include <chrono>
#include <map>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t routeMessage = 0x260F3671;
constexpr std::uint32_t movementStateMessage = 0x54111123;
constexpr std::uint32_t npcLifeNpcCombatMessage = 0x1D3C0F1C;
constexpr std::uint32_t npcLifeAttackMessage = 0x28494070;
constexpr std::uint32_t npcLifeToadWeapon = 300704;
constexpr std::uint32_t walkAction = 22;

std::uint32_t npcLifeWord(const packetBytes& p, std::size_t i) { return getBE32(p, 36 + 4 * i); }
bool walking(const packetBytes& p) { return npcLifeWord(p, 0) == characterIdentity; }
std::uint8_t movementByte(const packetBytes& p) { return p[48]; }

struct NPCLifeE2E : worldE2E {
  // Joins a new character and makes its client ready; answers its id and the
  // NPCs it was shown (by their combat settings' first weapon).
  std::uint32_t enter(std::optional<gameClient>& client, std::map<std::uint32_t, std::uint32_t>& weapons) {
    const std::uint32_t id = newCharacter();
    select(id);
    client.emplace(joinWorld(id));
    for (const auto& p : readUntil(*client, gameTimeMessage, id)) {
      if (typeOf(p) == npcLifeNpcCombatMessage) weapons[aboutOf(p)] = npcLifeWord(p, 1);
    }
    EXPECT_FALSE(client->send(gameFrame(characterReadyMessage, id, "")));
    return id;
  }
};

TEST_F(NPCLifeE2E, AClientNearRoamingCreaturesSeesThemWalkAndStop) {
  start();
  std::optional<gameClient> client;
  std::map<std::uint32_t, std::uint32_t> weapons;
  enter(client, weapons);
  std::map<std::uint32_t, bool> walked;  // roamer → seen walking
  bool stopped = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!stopped && std::chrono::steady_clock::now() < deadline) {
    auto p = client->readPacket(std::chrono::seconds(30));
    ASSERT_TRUE(p && !p->empty()) << "the stream ended\n" << server->output();
    if (!isGame(*p)) continue;
    const std::uint32_t about = aboutOf(*p);
    if (typeOf(*p) == routeMessage && walking(*p)) {
      EXPECT_EQ(npcLifeWord(*p, 1), about);
      EXPECT_EQ(movementByte(*p), walkAction) << "roamers walk";
      walked[about] = true;
    }
    if (typeOf(*p) == movementStateMessage && walked.contains(about) && npcLifeWord(*p, 0) == walkAction)
      stopped = true;
  }
  EXPECT_FALSE(walked.empty()) << "no creature walked\n" << server->output();
  EXPECT_TRUE(stopped) << "no walk ended\n" << server->output();
}

TEST_F(NPCLifeE2E, TheAttackedToadPursuesItsAttackerAlongARouteAndStopsWithinReach) {
  start();
  std::optional<gameClient> client;
  std::map<std::uint32_t, std::uint32_t> weapons;
  const std::uint32_t player = enter(client, weapons);
  std::uint32_t toad = 0;
  for (const auto& [id, weapon] : weapons) {
    if (weapon == npcLifeToadWeapon) toad = id;
  }
  ASSERT_NE(toad, 0u) << server->output();
  ASSERT_FALSE(client->send(
      gameFrame(npcLifeAttackMessage, player, be32(characterIdentity) + be32(toad) + std::string(1, '\1'))));

  bool ran = false, halted = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!halted && std::chrono::steady_clock::now() < deadline) {
    auto p = client->readPacket(std::chrono::seconds(30));
    ASSERT_TRUE(p && !p->empty()) << "the stream ended\n" << server->output();
    if (!isGame(*p) || aboutOf(*p) != toad) continue;
    if (typeOf(*p) == routeMessage && walking(*p)) {
      ran = true;
      EXPECT_EQ(movementByte(*p), 23) << "a pursuer runs";
    }
    if (ran && typeOf(*p) == routeMessage && !walking(*p)) halted = true;
  }
  EXPECT_TRUE(ran) << "the toad never ran\n" << server->output();
  EXPECT_TRUE(halted) << "the toad never stopped\n" << server->output();
}

}  // namespace
}  // namespace qv::testing
