// Player presence: the attack counts behind the combat flag, publication of
// changed entries only (after each command, before its answer), and the
// directory ignoring a zone that no longer owns the player.
#include "world/presence.hpp"

#include "runtime_fixture.hpp"

#include <set>

namespace qv {
namespace {

constexpr std::uint32_t presenceNPC = 1'000'001;
constexpr std::uint32_t npcB = 1'000'002;

class PresenceTest : public worldRuntimeTest {
 protected:
  // What the combat code does when an attack starts (a target) or stops (0).
  error attack(zoneRuntime& zone, std::uint32_t attacker, std::uint32_t target) {
    return run(zone, [=](server& z) {
      const auto c = z.characters.at(attacker);
      combatPresence(z, *c, target);
      c->fighting = target;
      if (target != 0) {
        z.fighting[attacker] = c;
      } else {
        z.fighting.erase(attacker);
      }
      return error{};
    });
  }
  std::map<std::uint32_t, std::uint32_t> attacks(zoneRuntime& zone) {
    std::map<std::uint32_t, std::uint32_t> out;
    EXPECT_FALSE(run(zone, [&](server& z) {
      out = z.zone->incomingAttacks;
      return error{};
    }));
    return out;
  }
};

TEST_F(PresenceTest, CombatFlagFollowsTheAttacksOnAndByEachPlayer) {
  for (std::uint32_t id : {5u, 6u, 7u, presenceNPC, npcB}) add(id, 1);
  start();
  const auto zone = zoneOf(5);
  struct step {
    const char* name;
    std::uint32_t attacker, target;
    std::map<std::uint32_t, std::uint32_t> counts;
    std::set<std::uint32_t> inCombat;  // of the players 5, 6, 7
  };
  const step steps[] = {
      {"an NPC attacks 5", presenceNPC, 5, {{5, 1}}, {5}},
      {"a second NPC attacks 5", npcB, 5, {{5, 2}}, {5}},
      {"the first stops: 5 is still attacked", presenceNPC, 0, {{5, 1}}, {5}},
      {"the second stops", npcB, 0, {}, {}},
      {"6 attacks 7", 6, 7, {{7, 1}}, {6, 7}},
      {"6 switches to 5", 6, 5, {{5, 1}}, {5, 6}},
      {"6 switches to an NPC, which is not counted", 6, presenceNPC, {}, {6}},
      {"6 stops", 6, 0, {}, {}},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(attack(*zone, s.attacker, s.target));
    EXPECT_EQ(attacks(*zone), s.counts);
    // The command's answer comes after the publication.
    for (std::uint32_t id : {5u, 6u, 7u}) EXPECT_EQ(people(id).combat, s.inCombat.contains(id)) << id;
  }
}

TEST_F(PresenceTest, OnlyChangedEntriesOfTheOwningZoneReachTheDirectory) {
  add(5, 1);
  add(8, 2);
  start();
  const auto home = zoneOf(5);
  const auto other = zoneOf(8);
  auto route = [&](std::shared_ptr<zoneRuntime> zone) {
    worldOwnership o{5, std::move(zone), {}};
    const auto done = o.done;
    ASSERT_FALSE(rt->ownership.send(std::move(o)));
    done.wait();
  };
  auto rename = [&](std::string name) {
    return run(*home, [name](server& z) {
      z.characters.at(5)->name = name;
      z.zone->presenceDirty.push_back(5);
      z.zone->presenceDirty.push_back(5);
      return error{};
    });
  };
  EXPECT_EQ(people(5), (playerPresence{5, "p5", 0, false}));

  // Published while the route leads to another zone: the directory ignores it.
  route(other);
  ASSERT_FALSE(rename("Vesna"));
  EXPECT_EQ(people(5).name, "p5");
  // Back home, marking the player again sends nothing, since the zone already
  // published that entry; the directory keeps what it had.
  route(home);
  ASSERT_FALSE(rename("Vesna"));
  EXPECT_EQ(people(5).name, "p5");
  ASSERT_FALSE(rename("Orla"));
  EXPECT_EQ(people(5).name, "Orla");

  // A player who left the zone is forgotten there without an update.
  ASSERT_FALSE(run(*home, [](server& z) {
    z.characters.at(5)->name = "gone";
    z.zone->players.erase(5);
    z.zone->presenceDirty.push_back(5);
    return error{};
  }));
  EXPECT_EQ(people(5).name, "Orla");
  ASSERT_FALSE(
      run(*home, [](server& z) { return z.zone->presence.contains(5) ? errorf("still published") : error{}; }));
}

}  // namespace
}  // namespace qv
