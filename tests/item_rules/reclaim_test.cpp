// Items lost at death and taken back: what death moves to the reclaim list,
// the reclaim window of a later-layout client near a terminal (availability
// after 75 s, at most 100 entries), and taking items out of it.
#include "item_rules/handlers.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/reclaim.hpp"

#include "inventory_fixture.hpp"

#include <chrono>

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t noDropTemplate = 507;
constexpr std::uint32_t listMessage = 0x52213420;

ownedItem noDrop(std::uint32_t id, std::uint32_t slot) {
  return {.ID = id, .Type = 51022, .Template = noDropTemplate, .Quality = 1, .Slot = slot, .Count = 1, .Ammo = 0};
}

struct reclaimTest : inventoryTest {
  void SetUp() override {
    inventoryTest::SetUp();
    addRecord(noDropTemplate, 51022, {{0, 1u << 26}, {30, 4}, {76, 1}, {298, 0x3E}});
    content.Insurance.Reclaim[1] = TerminalLocation{.Playfield = 950, .Position = {10, 0, 10}};
    c->position = {10, 0, 12};
    client->target = true;
  }
  // A later-layout client gets the shorter header: type at 16, body from 29.
  static std::uint32_t laterType(const std::vector<std::uint8_t>& p) { return getU32(p, 16); }
  static std::uint32_t laterWord(const std::vector<std::uint8_t>& p, std::size_t i) { return getU32(p, 29 + 4 * i); }

  error act(std::uint32_t action) {
    return handleReclaim(*zone, client, message(characterActionMessage, {action, 0, 0, 0, 0}));
  }
  error take(std::uint32_t position) {
    return takeReclaim(*zone, client, message(itemMove, {106, position, characterIdentity, player, 111}));
  }
  // The item ids a reclaim list shows, in window order.
  static std::vector<std::uint32_t> listed(const std::vector<std::uint8_t>& p) {
    EXPECT_EQ(laterType(p), listMessage);
    const std::uint32_t n = laterWord(p, 0) / 1009 - 1;
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(laterWord(p, 1 + 8 * i + 3));
    EXPECT_EQ(laterWord(p, 1 + 8 * n), player);
    return out;
  }
  // A player who died now with these items lost, stored as the death stores them.
  void diedWith(const std::vector<ownedItem>& lost, wallTime died) {
    playerInventory inv;
    inv.LastID = 1000;
    for (const ownedItem& item : lost) inv.Reclaim.push_back(reclaimItem{.Item = item, .AvailableAt = died + 75s});
    give(std::move(inv));
  }
};

TEST_F(reclaimTest, DeathMovesOnlyDroppableGeneralItemsFromLevelTen) {
  playerInventory inv;
  inv.LastID = 100;
  inv.Items = {plain(1, 2), noDrop(2, 64), plain(3, 65), backpack(4, 66)};
  inv.Containers[4] = {plain(5, 0)};
  const wallTime died = now();

  struct row {
    std::uint32_t level;
    std::vector<std::uint32_t> kept, reclaimed;
  };
  for (const row& r : {row{9, {1, 2, 3, 4}, {}}, row{10, {1, 2}, {3, 4}}}) {
    character dying = *c;
    dying.level = r.level;
    dying.inventory = box<playerInventory>::of(inv);
    collectReclaim(*zone, dying, died);
    std::vector<std::uint32_t> kept, reclaimed;
    for (const ownedItem& i : dying.inventory->Items) kept.push_back(i.ID);
    for (const reclaimItem& e : dying.inventory->Reclaim) {
      reclaimed.push_back(e.Item.ID);
      EXPECT_EQ(e.AvailableAt, died + 75s);
      EXPECT_EQ(e.Item.Slot, e.Item.ID == 3 ? 65u : 66u) << "keeps the slot it came from";
    }
    EXPECT_EQ(kept, r.kept) << "level " << r.level;
    EXPECT_EQ(reclaimed, r.reclaimed) << "level " << r.level;
    EXPECT_EQ(dying.inventory->Containers.at(4).size(), 1u) << "a backpack keeps its contents";
    EXPECT_FALSE(validate(content, *dying.inventory));
  }
}

TEST_F(reclaimTest, TheWindowListsWhatIsAvailableOnlyNearATerminalAndOnlyForTheLaterLayout) {
  diedWith({plain(1, 64)}, now() - 74s);
  ASSERT_FALSE(act(109));
  auto sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(listed(sent[0]).empty()) << "74 s after death it is not yet available";
  ASSERT_FALSE(act(109));
  EXPECT_TRUE(received().empty()) << "already open";
  ASSERT_FALSE(act(110));
  sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(laterWord(sent[0], 0), 110u) << "the close is echoed";

  clk.advance(1s);
  ASSERT_FALSE(act(109));
  sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(listed(sent[0]), std::vector<std::uint32_t>{1}) << "at 75 s it is";
  ASSERT_FALSE(act(110));
  received();

  c->position = {10, 0, 16};  // 6 units away
  ASSERT_FALSE(act(109));
  EXPECT_TRUE(received().empty());
  c->position = {10, 0, 12};
  client->target = false;
  ASSERT_FALSE(act(109));
  EXPECT_TRUE(received().empty()) << "the older layout has no reclaim window";
}

TEST_F(reclaimTest, AtMostTheFirstHundredAreListedInReclaimOrder) {
  std::vector<ownedItem> lost;
  for (std::uint32_t id = 1; id <= 120; ++id) lost.push_back(plain(id, 64 + id % 30));
  diedWith(lost, now() - 75s);
  ASSERT_FALSE(act(109));
  auto sent = received();
  ASSERT_EQ(sent.size(), 1u);
  const auto ids = listed(sent[0]);
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_EQ(ids.back(), 100u);
}

TEST_F(reclaimTest, TakingMovesTheItemIntoAFreeSlotOnceAndIsStored) {
  diedWith({plain(1, 70), plain(2, 71)}, now() - 80s);
  ASSERT_FALSE(act(109));
  received();

  ASSERT_FALSE(take(0));
  auto sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(laterType(sent[0]), itemMove);
  EXPECT_EQ(laterWord(sent[0], 0), 106u);
  EXPECT_EQ(laterWord(sent[0], 1), 0u);
  EXPECT_EQ(slotOf(1), 64u) << "the lowest free general slot";
  ASSERT_EQ(c->inventory->Reclaim.size(), 1u);
  EXPECT_EQ(storedAt(1), "P64");
  auto reclaimAt = db->queryValue<std::string>("SELECT coalesce(reclaim_at, '') FROM item_locations WHERE item_id = 1");
  ASSERT_TRUE(reclaimAt && *reclaimAt);
  EXPECT_EQ(**reclaimAt, "") << "a taken item is no longer waiting";

  ASSERT_FALSE(take(0));
  sent = received();
  ASSERT_EQ(sent.size(), 2u) << "the same position twice";
  EXPECT_EQ(laterWord(sent[0], 0), 146u);
  EXPECT_EQ(listed(sent[1]), std::vector<std::uint32_t>{2});

  // A full general inventory refuses the take; the item stays waiting.
  playerInventory full = *c->inventory;
  for (std::uint32_t slot = 65; slot < 94; ++slot) full.Items.push_back(plain(100 + slot, slot));
  full.LastID = 200;
  give(std::move(full));
  ASSERT_FALSE(take(1));
  sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(laterWord(sent[0], 0), 146u);
  EXPECT_EQ(c->inventory->Reclaim.size(), 1u);
  EXPECT_EQ(storedAt(2), "P71");

  // Away from the terminal the take closes the window.
  c->position = {10, 0, 16};
  ASSERT_FALSE(take(1));
  sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(laterWord(sent[0], 0), 146u);
  EXPECT_EQ(laterWord(sent[1], 0), 110u);
  EXPECT_FALSE(client->reclaimItems);
}

}  // namespace
}  // namespace qv
