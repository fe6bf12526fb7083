// Nano crystals and the engineer's shell, with the shipped records: a crystal
// in the inventory or a backpack teaches its program once and is used up; a
// crystal of an unknown shape, of a program the zone cannot run or of a
// program already learned teaches nothing; the first free general slot; the
// shell is known only as one shell of quality 1, and summons nothing while a
// pet is present.
#include "item_rules/handlers.hpp"
#include "item_rules/item_uses.hpp"
#include "npc_rules/pets.hpp"
#include "support/shipped_content.hpp"

#include "use_fixture.hpp"

namespace qv {
namespace {

constexpr std::uint32_t wispCrystal = 29625, lesserWisp = 43725, teachingCrystal = 43330, angerWisp = 43324;
constexpr std::uint32_t shellTemplate = 43328, dullWits = 310010;
constexpr std::uint32_t equipmentActionMessage = 0x35505644, actionMessage = 0x5E477770;

ownedItem crystalAt(std::uint32_t id, std::uint32_t slot, std::uint32_t templ = wispCrystal) {
  return {.ID = id, .Type = 51005, .Template = templ, .Quality = 1, .Slot = slot, .Count = 1, .Ammo = 0};
}

struct NanoCrystalTest : useTest {
  void SetUp() override {
    useTest::SetUp();
    for (std::uint32_t id : {wispCrystal, teachingCrystal, shellTemplate}) shipped(id);
    for (std::uint32_t id : {lesserWisp, angerWisp, automatonProgram, dullWits})
      content.NanosByID[id] = shippedContent().nano(id);
  }
  Item& shipped(std::uint32_t id) {
    Item& it = content.ItemRecords.emplace_back(*shippedContent().item(id));
    content.ItemsByID[id] = &it;
    return it;
  }
  std::vector<std::uint32_t> learned() {
    std::vector<std::uint32_t> out;
    EXPECT_FALSE(db->forEach("SELECT nano_id FROM learned_nanos WHERE player_id=7 ORDER BY nano_id",
                             [&](const statement& row) -> error {
                               out.push_back(static_cast<std::uint32_t>(row.int64(0)));
                               return {};
                             }));
    return out;
  }
};

TEST_F(NanoCrystalTest, ACrystalTeachesItsProgramOnceAndIsUsedUp) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {crystalAt(1, 64), crystalAt(2, 65)};
  give(inv);

  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  auto sent = received();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(status(sent[0]), useAccepted);
  EXPECT_EQ(typeOf(sent[1]), equipmentActionMessage);
  EXPECT_EQ(words(sent[1], 5), (std::vector<std::uint32_t>{wispCrystal, wispCrystal, 1, 1, 3}));
  EXPECT_EQ(typeOf(sent[2]), actionMessage);
  EXPECT_EQ(word(sent[2], 0), 112u);
  EXPECT_EQ(c->inventory->LearnedNanos, (std::vector<std::uint32_t>{lesserWisp}));
  EXPECT_EQ(learned(), (std::vector<std::uint32_t>{lesserWisp}));
  EXPECT_EQ(storedAt(1), "");
  EXPECT_EQ(c->inventory->Items.size(), 1u);

  // The second crystal of the same program: refused, kept.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 65)));
  sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(status(sent[0]), useRefused);
  EXPECT_EQ(storedAt(2), "P65");
  EXPECT_EQ(learned(), (std::vector<std::uint32_t>{lesserWisp}));
}

TEST_F(NanoCrystalTest, WhereTheCrystalLiesDecidesWhetherItIsUsable) {
  // An equipment slot is no place to use it from; slot 64 and a backpack are.
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {backpack(2, 64)};
  inv.Containers[2] = {crystalAt(3, 0)};
  give(inv);
  c->inventory->Items.push_back(crystalAt(1, 10));
  ASSERT_FALSE(learnNano(*zone, client, 1, use(104, 10)));
  EXPECT_EQ(status(received().at(0)), useRefused);
  EXPECT_TRUE(c->inventory->LearnedNanos.empty());
  c->inventory->Items.pop_back();

  // The backpack: open it (handle 1), then use its only item; its contents
  // entry goes, the backpack stays.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  received();
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(107, 1u << 16)));
  EXPECT_EQ(status(received().at(0)), useAccepted);
  EXPECT_EQ(c->inventory->LearnedNanos, (std::vector<std::uint32_t>{lesserWisp}));
  EXPECT_FALSE(c->inventory->Containers.contains(2));
  EXPECT_EQ(storedAt(2), "P64");
  EXPECT_EQ(storedAt(3), "");
}

TEST_F(NanoCrystalTest, OnlyACrystalOfAProgramTheZoneRunsTeaches) {
  EXPECT_EQ(nanoCrystalProgram(*zone, wispCrystal), lesserWisp);
  EXPECT_EQ(nanoCrystalProgram(*zone, shellTemplate), 0u);

  Item& twice = shipped(wispCrystal);
  twice.Sections[0].Functions->push_back(twice.Sections[0].Functions->front());
  EXPECT_EQ(nanoCrystalProgram(*zone, wispCrystal), 0u) << "two upload functions";

  Item& debuff = shipped(wispCrystal);
  debuff.Sections[0].Functions->front().Arguments[0].Integer = static_cast<std::int32_t>(dullWits);
  EXPECT_EQ(nanoCrystalProgram(*zone, wispCrystal), 0u) << "a passive debuff is no program a player casts";

  // The teaching crystal wants profession 12 and both skills above 7.
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {crystalAt(1, 64, teachingCrystal)};
  give(inv);
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  EXPECT_EQ(status(received().at(0)), useRefused) << "profession 1";
  EXPECT_TRUE(c->inventory->LearnedNanos.empty());
}

TEST_F(NanoCrystalTest, TheShellTakesTheFirstFreeSlotAndIsRefusedWhileAPetIsPresent) {
  playerInventory slots;
  EXPECT_EQ(freeSlot(slots), 64u);
  slots.Items = {plain(1, 3), plain(2, 64), plain(3, 65)};
  EXPECT_EQ(freeSlot(slots), 66u) << "equipment slots never block a general one";
  slots.Items.clear();
  for (std::uint32_t s = 64; s < 94; ++s) slots.Items.push_back(plain(s, s));
  EXPECT_EQ(freeSlot(slots), 94u);

  const ownedItem shell{
      .ID = 1, .Type = 51005, .Template = shellTemplate, .Quality = 1, .Slot = 64, .Count = 1, .Ammo = 0};
  EXPECT_TRUE(engineerShell(content, shell));
  ownedItem better = shell;
  better.Quality = 2;
  EXPECT_FALSE(engineerShell(content, better));
  ownedItem two = shell;
  two.Count = 2;
  EXPECT_FALSE(engineerShell(content, two));

  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {shell};
  give(inv);
  c->pets = {1'000'900};
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  EXPECT_EQ(status(received().at(0)), useRefused);
  EXPECT_EQ(storedAt(1), "P64");
}

TEST_F(NanoCrystalTest, AShellIsMadeForFourCreditsAndItsUseSummonsTheAutomaton) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Credits = 10;
  inv.Items = {plain(2, 64), plain(3, 65)};
  give(inv);
  zone->nextItem = 10;

  // A failed store changes nothing.
  const auto writer = zone->databaseWriter;
  zone->databaseWriter = {};
  EXPECT_FALSE(createEngineerShell(*zone, *c, now()));
  zone->databaseWriter = writer;
  EXPECT_EQ(c->inventory->Items.size(), 2u);
  EXPECT_EQ(c->inventory->Credits, 10u);

  auto shell = createEngineerShell(*zone, *c, now());
  ASSERT_TRUE(shell) << shell.error();
  EXPECT_EQ(shell->Slot, 66u) << "the first free general slot";
  EXPECT_EQ(shell->Template, shellTemplate);
  EXPECT_EQ(c->inventory->Credits, 6u);
  EXPECT_EQ(storedAt(shell->ID), "P66");
  auto credits = db->queryValue<std::int64_t>("SELECT credits FROM players WHERE id = ?", player);
  ASSERT_TRUE(credits && *credits);
  EXPECT_EQ(**credits, 6);

  // A failed summon is the use's error: no answer, the shell stays.
  zone->databaseWriter = {};
  EXPECT_TRUE(handleOwnedItemUse(*zone, client, use(104, 66)));
  zone->databaseWriter = writer;
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(c->pets.empty());
  EXPECT_EQ(storedAt(shell->ID), "P66");

  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 66)));
  const auto sent = received();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(status(sent[0]), useAccepted);
  EXPECT_EQ(typeOf(sent[1]), actionMessage);
  // Slot 66 in the later layout's numbering, 16 lower.
  EXPECT_EQ(words(sent[1], 5), (std::vector<std::uint32_t>{112, 104, 50, shellTemplate, shellTemplate}));
  const character& user = *zone->characters.at(player);
  EXPECT_EQ(user.pets.size(), 1u) << "the automaton";
  EXPECT_TRUE(std::ranges::none_of(user.inventory->Items, [&](const ownedItem& i) { return i.ID == shell->ID; }));
  EXPECT_EQ(storedAt(shell->ID), "") << "the shell is used up";
}

}  // namespace
}  // namespace qv
