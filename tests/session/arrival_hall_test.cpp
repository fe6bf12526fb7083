// Leaving the arrival hall: a representative's departure needs the
// representative within 10 and ignores the exit the player stands in; a
// character that already has a side never leaves this way; a side whose
// items do not fit is refused with the inventory text and nothing changes.
// The shipped zone links and terrain.
#include "session/arrival_hall.hpp"

#include "database/identities.hpp"
#include "geometry/terrain.hpp"
#include "items/inventory.hpp"
#include "gamedata/zone_links.hpp"
#include "world/character_stats.hpp"

#include "support/scripted_conn.hpp"

#include "../world/item_templates.hpp"
#include "../world/runtime_support.hpp"
#include "../world/zone_fixture.hpp"

namespace qv {
namespace {

constexpr std::uint32_t neutralRepresentative = 1'000'010;

class ArrivalHallTest : public zoneTest {
 protected:
  void SetUp() override {
    zoneTest::SetUp();
    // The starting items of the three sides, and what the newcomer carries.
    for (const std::uint32_t id : {116697u, 116696u, 96358u, 116693u, 99719u, 29426u, 116628u}) {
      addItemTemplate(content, id, 51005, 0);
      content.ItemRecords.back().Quality = 1;
    }
    auto links = readZoneLinks(embeddedFiles().sub("assets"));
    ASSERT_TRUE(links) << links.error().message();
    zone->zoneLinks = std::make_shared<const zoneLinkTable>(std::move(*links));
    auto ground = readTerrain(embeddedFiles().sub("assets"));
    ASSERT_TRUE(ground) << ground.error().message();
    auto terrain = std::make_shared<terrainTable>();
    for (auto& [pf, t] : *ground) (*terrain)[pf] = std::move(t);
    zone->terrain = terrain;
    zone->identities = newWorldIdentities(100, 999'999);
    zone->nextItem = 100;
  }

  // A newcomer standing at `at` in the hall, with a ready client that sees
  // the neutral representative standing at `npcAt`.
  void place(vec3 at, vec3 npcAt, std::uint16_t side = 0, std::uint32_t carried = 0) {
    player = std::make_shared<character>();
    player->id = 7;
    player->name = "Newcomer";
    player->playfield = arrivalHallPlayfield;
    player->position = at;
    player->rotation = {0, 0, 0, 1};
    player->appearance = static_cast<std::uint16_t>((1 << 4) | (side << 9));
    player->level = 1;
    player->profession = 1;
    player->stats = defaultCharacterStats(*zone->statTables, 1);
    player->health = 10;
    player->savedProfile.ID = 7;
    playerInventory inv;
    for (std::uint32_t i = 0; i < carried; ++i) {
      inv.Items.push_back(ownedItem{.ID = 10 + i,
                                    .Type = 51005,
                                    .Template = 116628,
                                    .Quality = 1,
                                    .Slot = firstInventorySlot + i,
                                    .Count = 1,
                                    .Ammo = 0});
    }
    inv.LastID = 10 + carried;
    player->inventory = box<playerInventory>::of(inv);
    zone->characters[7] = player;
    ASSERT_FALSE(db->exec("INSERT OR IGNORE INTO characters (id, name, playfield) VALUES (7, 'Newcomer', 4604)"));
    auto npc = std::make_shared<character>();
    npc->id = neutralRepresentative;
    npc->npc = true;
    npc->playfield = arrivalHallPlayfield;
    npc->position = npcAt;
    npc->npcDefinitionID = "4604/district/0/fixed/1";
    zone->characters[npc->id] = npc;
    client = readyClient(7, std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{}), false);
    client->npcs.insert(npc->id);
    zone->clients[7] = client;
  }

  std::shared_ptr<character> player;
  std::shared_ptr<worldClient> client;
};

TEST_F(ArrivalHallTest, ARepresentativeSendsThePlayerOnlyFromNearbyAndOnlyANewcomer) {
  const vec3 exitOne = arrivalHallExits[1];
  struct {
    const char* name;
    std::uint16_t side;
    vec3 npcAt;
    bool leaves;
  } cases[] = {
      {"within 10 while standing in exit 1", 0, {exitOne[0] + 6, exitOne[1], exitOne[2] + 6}, true},
      {"beyond 10", 0, {exitOne[0] + 8, exitOne[1], exitOne[2] + 8}, false},
      {"already of a side", 1, {exitOne[0] + 1, exitOne[1], exitOne[2]}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    place(exitOne, tc.npcAt, tc.side);
    auto text = leaveArrivalHall(*zone, client, neutralRepresentative, 0);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "");
    if (tc.leaves) {
      // Side 0 trains on 954; its starting item is the neutral map.
      EXPECT_EQ(player->playfield, 954u);
      EXPECT_EQ((player->appearance >> 9) & 3, 0);
      ASSERT_EQ(player->inventory->Items.size(), 1u);
      EXPECT_EQ(player->inventory->Items[0].Template, 116697u);
      EXPECT_FALSE(zone->clients.contains(7));
    } else {
      EXPECT_EQ(player->playfield, arrivalHallPlayfield);
      EXPECT_TRUE(player->inventory->Items.empty());
      EXPECT_TRUE(zone->clients.contains(7));
    }
  }
}

TEST_F(ArrivalHallTest, ASideWhoseItemsDoNotFitIsRefusedAndNothingChanges) {
  place(arrivalHallExits[2], {0, 0, 0}, 0, inventorySlotCount - 2);
  const character before = *player;
  auto text = leaveArrivalHall(*zone, client, 0, 2);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "Make room in your inventory for your starting map and equipment, then try leaving again.");
  EXPECT_EQ(player->playfield, arrivalHallPlayfield);
  EXPECT_EQ(player->appearance, before.appearance);
  EXPECT_EQ(*player->inventory, *before.inventory);
  EXPECT_TRUE(zone->clients.contains(7));
  // The ids it reserved went to no item: the next reservation starts after them.
  auto next = reserveItems(*zone->identities, zone->nextItem, 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 104u);
}

}  // namespace
}  // namespace qv
