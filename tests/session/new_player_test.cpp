// A stored new player entering the live world: the tables it joins and the
// saved state it starts from.
#include "session/new_player.hpp"

#include "items/inventory.hpp"
#include "support/shipped_content.hpp"
#include "world/character_record.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Publishes a hand-built character into a bare server and checks the maps, counters and saved
// copies, then publishes a second one with a lower id against the same server.
TEST(NewPlayer, PublicationRegistersTheCharacterItsItemsAndRaisesTheCounters) {
  manualClock clk;
  server s;
  s.clock = &clk;
  s.content = &shippedContent();
  // Both counters start below the ids published here, 10 under 500 and 50 under 702, so a raise is
  // visible.
  s.nextCharacter = 10;
  s.nextItem = 50;
  auto c = std::make_shared<character>();
  c->id = 500;
  c->name = "Newcomer";
  c->playfield = 705;
  c->position = {960, 16.5f, 510};
  c->rotation = {0, 0, 0, 1};
  c->level = 1;
  c->profession = 1;
  c->returnDoor = doorOrigin{954, 3};
  playerInventory inv;
  inv.LastID = 702;
  inv.Items = {
      ownedItem{.ID = 701, .Type = 51005, .Template = 116628, .Quality = 1, .Slot = 64, .Count = 25, .Ammo = 0},
      ownedItem{.ID = 702, .Type = 51005, .Template = 116629, .Quality = 1, .Slot = 65, .Count = 3, .Ammo = 0}};
  c->inventory = box<playerInventory>::of(inv);
  publishBrowserPlayer(s, c);

  // Compares pointers: the map must share this very object, not hold a copy.
  EXPECT_EQ(s.characters.at(500), c);
  // The counter lands on the published id itself, not one past it.
  EXPECT_EQ(s.nextCharacter, 500u);
  EXPECT_EQ(s.nextItem, 702u);
  EXPECT_EQ(c->savedProfile.ID, 500u);
  EXPECT_EQ(c->savedPosition.Playfield, 705u);
  EXPECT_EQ(c->savedPosition.ReturnDoor, (doorOrigin{954, 3}));
  EXPECT_EQ(c->nextPositionSave, clk.wallNow() + std::chrono::seconds(20));
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items.at(701).Count, 25);
  EXPECT_EQ(s.items.at(702).Template, 116629u);
  // Fields left unset keep their defaults, so the comparison covers them too.
  itemPlacement want;
  want.Player = 500;
  want.Slot = 65;
  EXPECT_EQ(s.itemPlacements.at(702), want);

  // A lower id raises nothing.
  auto older = std::make_shared<character>(*c);
  // 20 lies above the initial 10 but below the 500 now reached: plain assignment instead of a
  // maximum would fail here.
  older->id = 20;
  older->inventory = box<playerInventory>::of();
  publishBrowserPlayer(s, older);
  EXPECT_EQ(s.nextCharacter, 500u);
  EXPECT_EQ(s.nextItem, 702u);
}

}  // namespace
}  // namespace qv
