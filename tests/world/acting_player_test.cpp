/*
 * Checks which clients may act in a zone, and as which character. The cases each start from a
 * fresh zone that meets every tested need, break one thing through a callback, and then list needs
 * that must now be refused and needs that must still pass. Client and character are registered
 * under the same id 7, and a case changes either the zone's maps or the shared objects they point
 * to. The second test looks at the pointer that comes back and shows that a character is required
 * even when the needs do not mention one.
 */
#include "world/acting_player.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qv {
namespace {

// A zone with one ready, loaded, later-layout client of a living character 7.
struct actingZone {
  server zone;
  std::shared_ptr<worldClient> client = std::make_shared<worldClient>();
  std::shared_ptr<character> self = std::make_shared<character>();
  actingZone() {
    client->id = 7;
    client->ready = true;
    client->loading = false;
    client->target = true;
    self->id = 7;
    self->health = 50;
    zone.clients[7] = client;
    zone.characters[7] = self;
  }
};

TEST(ActingPlayer, EachNeedRefusesExactlyTheClientsThatLackIt) {
  constexpr auto ready = requiredState::ready;
  constexpr auto alive = requiredState::alive;
  constexpr auto layout = requiredState::layout;
  constexpr auto withCharacter = requiredState::character;
  constexpr auto current = requiredState::current;
  struct testCase {
    std::string what;
    std::function<void(actingZone&)> change;
    // Needs found in neither list are not checked for that case. Combined needs are refused as
    // soon as one part fails: "loading" would fail a mask holding ready, whatever else it asks.
    std::vector<requiredState> refusedBy;
    std::vector<requiredState> passedBy;
  };
  const std::vector<testCase> cases{
      {"as set up", [](actingZone&) {}, {}, {current, ready, alive, layout, withCharacter, ready | alive | layout}},
      {"not registered", [](actingZone& z) { z.zone.clients.erase(7); }, {current, ready, alive, layout}, {}},
      {"replaced by another connection",
       [](actingZone& z) {
         // The newcomer has the same id and is ready, so a lookup by id finds a usable client. The
         // refusal must come from noticing that it is a different object from the one asking.
         auto other = std::make_shared<worldClient>();
         other->id = 7;
         other->ready = true;
         other->loading = false;
         z.zone.clients[7] = other;
       },
       {current, ready | alive},
       {}},
      {"not ready", [](actingZone& z) { z.client->ready = false; }, {ready, ready | alive}, {current, alive, layout}},
      {"loading", [](actingZone& z) { z.client->loading = true; }, {ready}, {current, alive, withCharacter}},
      {"classic layout", [](actingZone& z) { z.client->target = false; }, {layout, layout | ready}, {ready | alive}},
      {"dead", [](actingZone& z) { z.self->health = 0; }, {alive, ready | alive}, {ready, withCharacter, current}},
      {"no character", [](actingZone& z) { z.zone.characters.erase(7); }, {alive, withCharacter}, {current, ready}},
      {"an empty character entry",
       [](actingZone& z) { z.zone.characters[7] = nullptr; },
       {alive, withCharacter},
       {ready}},
  };
  for (const testCase& c : cases) {
    actingZone z;
    c.change(z);
    for (requiredState needs : c.refusedBy) {
      EXPECT_FALSE(meets(z.zone, z.client, needs)) << c.what << " needs " << static_cast<unsigned>(needs);
      EXPECT_EQ(actingPlayer(z.zone, z.client, needs), nullptr) << c.what;
    }
    // Only meets is asked here: actingPlayer may rightly return null for a passed need, as in "no
    // character", where current and ready hold.
    for (requiredState needs : c.passedBy)
      EXPECT_TRUE(meets(z.zone, z.client, needs)) << c.what << " needs " << static_cast<unsigned>(needs);
  }
  // A null client is refused even for the weakest need instead of being dereferenced.
  actingZone none;
  EXPECT_FALSE(meets(none.zone, std::shared_ptr<worldClient>(), requiredState::current));
  EXPECT_EQ(actingPlayer(none.zone, std::shared_ptr<worldClient>()), nullptr);
}

TEST(ActingPlayer, GivesTheZonesOwnCharacterAndAlwaysNeedsOne) {
  actingZone z;
  EXPECT_EQ(actingPlayer(z.zone, z.client), z.self);
  // The second form takes the client by reference, without its shared pointer.
  EXPECT_EQ(actingPlayer(z.zone, *z.client, requiredState::current), z.self);
  // A dead character acts where life is not needed (a resurrection).
  z.self->health = 0;
  // Called without needs, it requires a living character; naming ready alone lifts that.
  EXPECT_EQ(actingPlayer(z.zone, z.client), nullptr);
  EXPECT_EQ(actingPlayer(z.zone, z.client, requiredState::ready), z.self);
  // Without a character there is no one to act for, whatever the needs.
  z.zone.characters.erase(7);
  EXPECT_TRUE(meets(z.zone, z.client, requiredState::ready));
  EXPECT_EQ(actingPlayer(z.zone, z.client, requiredState::current), nullptr);
}

}  // namespace
}  // namespace qv
