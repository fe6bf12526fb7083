// Timed equipment moves: a request waits for the items' equip delays, is
// checked again on the zone's 250 ms step, stored, and shown to the wearer and
// those who see it; refused or failing moves put the item back on the client.
#include "item_rules/equipment.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/item_ticks.hpp"
#include "item_rules/timed_equipment.hpp"

#include "inventory_fixture.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using words5 = std::vector<std::uint32_t>;

struct timedEquipmentTest : inventoryTest {
  // Requests the move and answers what was sent at once.
  std::vector<std::vector<std::uint8_t>> request(std::uint32_t page, std::uint32_t slot, std::uint32_t to) {
    EXPECT_FALSE(handleInventory(*zone, client, moveMessage(page, slot, to)));
    return received();
  }
  std::vector<std::vector<std::uint8_t>> step(nanoseconds after) {
    clk.advance(after);
    advanceEquipment(*zone, now());
    return received();
  }
  static std::vector<words5> corrections(std::uint32_t slot) {
    std::vector<words5> out;
    for (const auto& p : equipmentCorrectionPackets(player, slot)) out.push_back(words(p, 5));
    return out;
  }
  static std::vector<words5> bodies(const std::vector<std::vector<std::uint8_t>>& got) {
    std::vector<words5> out;
    for (const auto& p : got) out.push_back(words(p, 5));
    return out;
  }
};

TEST_F(timedEquipmentTest, EquippingWaitsForTheDelayAndIsStored) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {plain(2, 70)};
  give(inv);

  EXPECT_TRUE(request(104, 70, 1).empty()) << "nothing is sent when a move starts";
  ASSERT_TRUE(client->equipment);
  EXPECT_TRUE(step(99ms).empty());
  EXPECT_EQ(storedAt(2), "P70");
  const auto got = step(1ms);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(typeOf(got[0]), itemMove);
  EXPECT_EQ(words(got[0], 5), (words5{104, 70, characterIdentity, player, 1}));
  EXPECT_EQ(typeOf(got[1]), equipmentActionMessage);
  EXPECT_EQ(word(got[1], 4), wearAction);
  EXPECT_FALSE(client->equipment);
  EXPECT_EQ(storedAt(2), "P1");
  EXPECT_EQ(slotOf(2), 1u);
  EXPECT_EQ(client->wornRemoval[1], equipmentActionPacket(*zone, *c, plain(2, 1), removeWornAction));

  // Taking it off to any free slot: the removal first, then the echo of the
  // slot the client asked for.
  EXPECT_TRUE(request(101, 1, 111).empty());
  const auto off = step(100ms);
  ASSERT_GE(off.size(), 2u);
  EXPECT_EQ(typeOf(off[0]), equipmentActionMessage);
  EXPECT_EQ(word(off[0], 4), removeWornAction);
  EXPECT_EQ(words(off[1], 5), (words5{101, 1, characterIdentity, player, 111}));
  EXPECT_EQ(storedAt(2), "P64");
  EXPECT_TRUE(client->wornRemoval[1].empty());
}

TEST_F(timedEquipmentTest, ASwapWaitsForBothDelays) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {plain(2, 1), slow(3, 70)};
  give(inv);
  EXPECT_TRUE(request(104, 70, 1).empty());
  EXPECT_TRUE(step(599ms).empty());
  EXPECT_FALSE(step(1ms).empty());
  EXPECT_EQ(storedAt(3), "P1");
  EXPECT_EQ(storedAt(2), "P70");
}

TEST_F(timedEquipmentTest, RequestsTheRulesRefuseAreCorrectedAtOnce) {
  // Armour that fits slot 16, a slot the item store has no place for.
  constexpr std::uint32_t slotSixteenTemplate = 506;
  addRecord(slotSixteenTemplate, 51022, {{30, 5}, {76, 2}, {298, 1}});
  playerInventory inv;
  inv.LastID = 40;
  inv.Items = {plain(1, 1), weapon(2, 70), gear::item(3, 51022, slotSixteenTemplate, 1, 71)};
  give(inv);
  struct row {
    const char* why;
    std::uint32_t page, slot, to;
  };
  const std::vector<row> rows{
      {"onto its own slot", 101, 1, 1},
      {"a slot it does not fit", 104, 70, 2},
      {"a worn item onto an occupied inventory slot", 101, 1, 70},
      {"slot 16, which no stored item may hold", 104, 71, 16},
  };
  for (const row& r : rows) {
    EXPECT_EQ(bodies(request(r.page, r.slot, r.to)), corrections(r.slot)) << r.why;
    EXPECT_FALSE(client->equipment) << r.why;
  }

  // 111 asks for a free inventory slot only for a worn item.
  EXPECT_FALSE(beginEquipment(*zone, *client, 1, 111));
  EXPECT_EQ(bodies(received()), corrections(70));
  EXPECT_FALSE(client->equipment);

  // With all thirty inventory slots taken, 111 has nowhere to go.
  playerInventory full = *c->inventory;
  std::erase_if(full.Items, [](const ownedItem& i) { return i.Slot == 71; });
  for (std::uint32_t s = 71; s <= 93; ++s) full.Items.push_back(plain(s - 71 + 10, s));
  for (std::uint32_t s = 64; s <= 69; ++s) full.Items.push_back(stack(s - 64 + 34, s, 1));
  give(full);
  EXPECT_EQ(bodies(request(101, 1, 111)), corrections(1));
  EXPECT_EQ(storedAt(1), "P1");
}

TEST_F(timedEquipmentTest, WhatChangedDuringTheWaitFailsTheMove) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {plain(2, 70), plain(3, 71)};
  give(inv);

  // Another item put into the destination during the wait.
  EXPECT_TRUE(request(104, 70, 2).empty());
  playerInventory taken = *c->inventory;
  taken.Items[1].Slot = 2;
  give(taken);
  EXPECT_EQ(bodies(step(100ms)), corrections(70));
  EXPECT_EQ(storedAt(2), "P70");

  // The item deleted during the wait: nothing at all.
  EXPECT_TRUE(request(104, 70, 1).empty());
  playerInventory gone = *c->inventory;
  gone.Items.erase(gone.Items.begin());
  give(gone);
  EXPECT_TRUE(step(100ms).empty());
  EXPECT_FALSE(client->equipment);

  // A fight started during the wait.
  EXPECT_TRUE(request(101, 2, 111).empty());
  c->rechargeUntil = now() + 1s;
  EXPECT_EQ(bodies(step(100ms)), corrections(2));
  EXPECT_EQ(storedAt(3), "P2");
}

TEST_F(timedEquipmentTest, OtherRequestsWaitForAPendingMove) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {plain(2, 70), plain(3, 71)};
  give(inv);
  EXPECT_TRUE(request(104, 70, 1).empty());

  EXPECT_EQ(bodies(request(104, 71, 72)), corrections(71)) << "another item is put back";
  EXPECT_TRUE(request(104, 70, 72).empty()) << "the moving item itself: nothing";
  ASSERT_FALSE(handleInventory(*zone, client, message(itemDrop, {104, 70, 0, 0, 0})));
  EXPECT_TRUE(received().empty()) << "a drop of the moving item is ignored";
  ASSERT_FALSE(handleInventory(*zone, client, message(characterActionMessage, {112, 104, 71, 0, 0})));
  EXPECT_TRUE(received().empty()) << "a delete waits too";
  EXPECT_EQ(storedAt(3), "P71");
  EXPECT_FALSE(step(100ms).empty());
  EXPECT_EQ(storedAt(2), "P1");
}

TEST_F(timedEquipmentTest, TheWeaponHandIsShownToViewers) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {weapon(2, 70)};
  give(inv);
  // A second player who sees the first.
  auto other = std::make_shared<character>();
  other->id = 8;
  other->playfield = c->playfield;
  zone->characters[8] = other;
  auto otherConn = std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{});
  auto viewer = readyClient(8, otherConn, false);
  viewer->players.insert(player);
  zone->clients[8] = viewer;

  EXPECT_TRUE(request(104, 70, 6).empty());
  auto got = step(100ms);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(typeOf(got[0]), removalMessage);
  EXPECT_EQ(identityTypeOf(got[0]), 51018u);
  EXPECT_EQ(aboutOf(got[0]), 2u);
  EXPECT_EQ(typeOf(got[1]), itemMove);
  EXPECT_EQ(typeOf(got[2]), 0x3B1D2268u);
  // What the viewer was sent, as (type, identity type, identity, first word).
  std::size_t viewed = 0;
  const auto viewerGot = [&] {
    auto all = splitPackets(otherConn->written());
    std::vector<std::array<std::uint32_t, 4>> out;
    for (std::size_t i = viewed; i < all.size(); ++i)
      out.push_back(
          {typeOf(all[i]), identityTypeOf(all[i]), aboutOf(all[i]), all[i].size() > 36 ? word(all[i], 0) : 0});
    viewed = all.size();
    return out;
  };
  auto seen = viewerGot();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], (std::array<std::uint32_t, 4>{0x3B1D2268, 51018, 2, 11}));

  EXPECT_TRUE(request(101, 6, 111).empty());
  got = step(100ms);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(words(got[0], 5), (words5{97, 0, 0, 0, 6}));
  EXPECT_EQ(words(got[1], 5), (words5{101, 6, characterIdentity, player, 111}));
  seen = viewerGot();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::array<std::uint32_t, 4>{characterActionMessage, characterIdentity, player, 97}));
  EXPECT_EQ(seen[1], (std::array<std::uint32_t, 4>{removalMessage, 51018, 2, 0}));
  EXPECT_EQ(storedAt(2), "P64");
}

}  // namespace
}  // namespace qv
