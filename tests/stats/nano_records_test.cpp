// The shape rules of nano program records: stat defaults, the skill mix, the
// hostile layout's resist entry, the buff recogniser, and the stacking and
// NCU rules of running effects.
#include "stats/nano_records.hpp"
#include "stats/nano_kinds.hpp"

#include "assets/embedded_fs.hpp"
#include "gamedata/load.hpp"
#include "support/source_root.hpp"
#include "protocol/identity_types.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace qv {
namespace {

// Sets the integer and leaves the hex bytes untouched; hexArg does the reverse. The shape checks
// depend on which of the two is present, so an integer 0 does not pass for zero bytes.
ItemArgument intArg(std::int32_t v) {
  ItemArgument a;
  a.Integer = v;
  return a;
}
ItemArgument hexArg(std::string v) {
  ItemArgument a;
  a.BytesHex = std::move(v);
  return a;
}

ItemEntry entry(std::uint32_t type, std::vector<statPair> stats) {
  ItemEntry e;
  e.Type = type;
  e.Stats = std::move(stats);
  return e;
}

ItemSection sectionOf(std::uint32_t type, std::uint32_t subtype) {
  ItemSection s;
  s.Type = type;
  s.Subtype = subtype;
  return s;
}

// A hostile layout: skill mix and resist entry, then the (12, 0), (13, 0) pairs.
Item hostileLayout(std::vector<ItemEntry> entries, std::vector<statPair> pairs) {
  Item item;
  // The entries go into the (4, 4) section and the pairs into the (6, 27) section, the same places
  // that buff uses for its mix and layout.
  ItemSection first = sectionOf(4, 4);
  first.Entries = std::move(entries);
  ItemSection second = sectionOf(6, 27);
  second.Stats = std::move(pairs);
  item.Sections = {first, second};
  return item;
}

// Builds a function in the shape the recognisers accept: one tick, target 3, no requirements.
// Tests then spoil one field at a time.
ItemFunction bonus(std::uint32_t id, std::int32_t stat, std::int32_t amount) {
  ItemFunction f;
  f.ID = id;
  f.HeaderWords = {0, 4};
  f.TickCount = 1;
  f.Target = 3;
  f.ArgumentHeader = 9;
  f.Arguments = {intArg(stat), intArg(amount)};
  // Function 53012 carries a third argument of eight zero digits after stat and amount; 53045 has
  // just the two.
  if (id == 53012) f.Arguments.push_back(hexArg("00000000"));
  return f;
}

// A plain stat buff of the given program id, flags and functions.
Item buff(std::uint32_t id, std::uint32_t flags, std::vector<ItemFunction> functions) {
  Item item;
  item.RecordType = nanoProgramRecordType;
  item.ID = id;
  item.HeaderWords = {nanoItemIdentity, 0, 0, 0};
  // Only the flags are given, so a pair that a test appends for another stat is the first of its
  // kind and is the one that programStat reads.
  item.Stats.Pairs = {{0, flags}};
  ItemSection mix = sectionOf(4, 4);
  mix.Entries = std::vector<ItemEntry>{entry(12, {{122, 100}})};
  ItemSection layout = sectionOf(6, 27);
  layout.Stats = std::vector<statPair>{{12, 0}};
  ItemSection effects = sectionOf(2, 0);
  effects.Functions = std::move(functions);
  ItemSection use = sectionOf(22, 36);
  use.Actions = std::vector<ItemAction>{ItemAction{.Type = 3, .Requirements = {}}};
  // Tests reach the functions as Sections[2], so the effects section has to stay third.
  item.Sections = {mix, layout, effects, use};
  return item;
}

// The content maps ids to pointers into items. A deque keeps its elements in place when more are
// pushed at the end, where a vector could move them and leave the pointers dangling. For the same
// reason a copy of this struct would still point into the original.
struct contentOf {
  std::deque<Item> items;
  gameContent content;
  void add(Item item) {
    items.push_back(std::move(item));
    content.NanosByID[items.back().ID] = &items.back();
  }
};

// Accepts every requirement, so the recognisers' answers below depend on the shape of the record
// and not on which requirements can be evaluated.
bool anyEvaluable(const ItemRequirement&) { return true; }

TEST(NanoRecordsTest, ProgramStatReadsTheFirstPairOrTheDefault) {
  Item p;
  p.ID = 4242;
  // Stat 54 appears twice and the first value, 7, must win. Stat 8 is stored as 0, and that must
  // be returned as it is instead of being taken for a missing value. The other stats asked for are
  // absent and show the defaults, with 75 falling back to the program's own id.
  p.Stats.Pairs = {{54, 7}, {54, 9}, {8, 0}};
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {54, 7}, {8, 0}, {75, 4242}, {210, 200}, {287, 20}, {294, 200}, {407, 1}, {30, 0}, {0, 0}};
  for (const auto& [stat, want] : cases) EXPECT_EQ(programStat(p, stat), want) << "stat " << stat;
  gameContent none;
  EXPECT_EQ(programStat(none, 77, 75), 77u) << "a program without a record is a stacking group of its own";
  EXPECT_EQ(programStat(none, 77, 8), 1000u);
}

TEST(NanoRecordsTest, SkillMixWeighsTrainedSkillsToExactlyOneHundred) {
  // Weights of 48 and 52 make exactly 100. The full weight is not enough by itself: 99 and 169 are
  // refused at 100 because of the skill, and an empty list is refused too.
  const std::vector<std::pair<std::vector<statPair>, bool>> cases = {
      {{{131, 48}, {122, 52}}, true},
      {{{131, 48}, {122, 51}}, false},  // sum 99
      {{{99, 100}}, false},             // not a trained skill
      {{{131, 0}, {122, 100}}, false},  // zero weight
      {{{169, 100}}, false},
      {{}, false},
  };
  for (const auto& [stats, want] : cases) EXPECT_EQ(skillMix(entry(12, stats)), want);
  EXPECT_FALSE(skillMix(entry(13, {{122, 100}}))) << "only a type-12 entry is a mix";
}

TEST(NanoRecordsTest, HostileDefenseIsTheResistEntryOfTheHostileLayout) {
  // These values add up to 115, so the rule that a mix must reach exactly 100 does not apply to
  // the resist entry.
  const std::vector<statPair> resist{{168, 90}, {54, 25}};
  const auto mix = entry(12, {{131, 48}, {122, 52}});
  const auto res = entry(13, resist);
  struct row {
    Item item;
    bool found;
  };
  // The order of the entries and of the pairs does not matter, but both pairs must be there once,
  // each with value 0. A bad mix, such as the one adding up to 99, spoils the layout even though
  // its resist entry is fine.
  const std::vector<row> cases = {
      {hostileLayout({mix, res}, {{12, 0}, {13, 0}}), true},
      {hostileLayout({res, mix}, {{12, 0}, {13, 0}}), true},   // entries 13, 12
      {hostileLayout({mix, res}, {{13, 0}, {12, 0}}), true},   // pairs swapped
      {hostileLayout({mix, res}, {{12, 0}, {12, 0}}), false},  // repeated pair
      {hostileLayout({mix, res}, {{12, 0}, {13, 1}}), false},
      {hostileLayout({mix, res}, {{12, 0}}), false},
      {hostileLayout({entry(12, {{131, 48}, {122, 51}}), res}, {{12, 0}, {13, 0}}), false},
      {hostileLayout({mix}, {{12, 0}, {13, 0}}), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A layout that is not recognised gives an empty list, not an error.
    EXPECT_EQ(hostileNanoDefense(cases[i].item), cases[i].found ? resist : std::vector<statPair>{}) << "case " << i;
  }
}

TEST(NanoRecordsTest, ArgumentsAndFunctionsHaveExactShapes) {
  // The second argument counts hex digits, not bytes: sixteen zeros match 16, eight do not.
  EXPECT_TRUE(hexZeros(hexArg("0000000000000000"), 16));
  EXPECT_FALSE(hexZeros(hexArg("00000000"), 16));
  EXPECT_FALSE(hexZeros(hexArg("000000000000000a"), 16));
  EXPECT_FALSE(hexZeros(intArg(0), 8));
  ItemFunction f = bonus(53045, 1, 5);
  EXPECT_TRUE(singleFunction(f));
  // Two ticks still make a plain function but no longer a single one, while a requirement rules
  // out even the plain shape.
  f.TickCount = 2;
  EXPECT_TRUE(plainFunction(f));
  EXPECT_FALSE(singleFunction(f));
  f.Requirements.push_back({});
  EXPECT_FALSE(plainFunction(f));
  EXPECT_TRUE(positiveValue(2147483647));
  EXPECT_FALSE(positiveValue(0));
  // The conversion wraps to -2147483648, so a value with the top bit set counts as negative.
  EXPECT_FALSE(positiveValue(static_cast<std::int32_t>(0x80000000u)));
}

TEST(NanoRecordsTest, OnlyAWholeBuffRecordIsAStatBuff) {
  struct row {
    const char* what;
    Item item;
    bool want;
  };
  // Each variant starts from the accepted health buff and changes one thing, so a failing row
  // points at the rule concerned.
  auto undecoded = buff(1, 0x10000, {bonus(53045, 1, 50)});
  undecoded.Undecoded = UndecodedItemData{};
  // bonus sets target 3, so the two functions now aim at 3 and 1. The next variant uses 1 and 2,
  // which do go together.
  auto mixedTargets = buff(1, 0x10000, {bonus(53045, 1, 50), bonus(53045, 16, 5)});
  (*mixedTargets.Sections[2].Functions)[1].Target = 1;
  auto selfAndCaster = buff(1, 0x10000, {bonus(53045, 1, 50), bonus(53045, 16, 5)});
  (*selfAndCaster.Sections[2].Functions)[0].Target = 1;
  (*selfAndCaster.Sections[2].Functions)[1].Target = 2;
  auto ticking = buff(1, 0x10000, {bonus(53045, 1, 50)});
  (*ticking.Sections[2].Functions)[0].TickCount = 3;
  auto withItemClass = buff(1, 0x10000, {bonus(53045, 1, 50)});
  withItemClass.Stats.Pairs.push_back({76, 1});
  // The record has no earlier pair for stat 8, so this 0 is the value read.
  auto noDuration = buff(1, 0x10000, {bonus(53045, 1, 50)});
  noDuration.Stats.Pairs.push_back({8, 0});
  auto foreignSection = buff(1, 0x10000, {bonus(53045, 1, 50)});
  foreignSection.Sections.push_back(sectionOf(9, 9));
  // 0x1C000 is 0x14000 with bit 15 added. With these flags the same bonus is refused at target 3
  // and accepted at target 1, as the last two rows show.
  auto selfTargetC000 = buff(1, 0x1C000, {bonus(53045, 1, 50)});
  (*selfTargetC000.Sections[2].Functions)[0].Target = 1;
  const std::vector<row> cases = {
      {"health buff", buff(1, 0x10000, {bonus(53045, 1, 50)}), true},
      {"three-argument bonus", buff(1, 0x80010000, {bonus(53012, 17, 5)}), true},
      {"aggdef takes any amount", buff(1, 0x14000, {bonus(53045, 51, -20)}), true},
      {"negative health is no buff", buff(1, 0x10000, {bonus(53045, 1, -5)}), false},
      {"a stat outside the lists", buff(1, 0x10000, {bonus(53045, 27, 5)}), false},
      {"flags of a damage program", buff(1, 0x80008000, {bonus(53045, 1, 5)}), false},
      {"no bonus at all", buff(1, 0x10000, {}), false},
      {"undecoded tail", undecoded, false},
      {"targets differ", mixedTargets, false},
      {"target 1 counts as 2", selfAndCaster, true},
      {"ticks", ticking, false},
      {"item class", withItemClass, false},
      {"zero duration", noDuration, false},
      {"unknown section", foreignSection, false},
      {"0x1C000 on the cast's target", buff(1, 0x1C000, {bonus(53045, 1, 50)}), false},
      {"0x1C000 on oneself", selfTargetC000, true},
  };
  for (const auto& c : cases) {
    // Fresh content for every row, because all the records share program id 1.
    contentOf data;
    data.add(c.item);
    EXPECT_EQ(statBuffNano(data.content, 1, anyEvaluable), c.want) << c.what;
  }
  contentOf none;
  EXPECT_FALSE(statBuffNano(none.content, 1, anyEvaluable)) << "no record";
}

TEST(NanoRecordsTest, StackingAndNCU) {
  contentOf data;
  auto program = [&](std::uint32_t id, std::uint32_t level, std::uint32_t group, std::uint32_t flags) {
    Item p = buff(id, flags, {bonus(53045, 1, 5)});
    // Replaces all the pairs from buff, so the flags have to be given again. Stat 54 serves both
    // as the level compared within a stacking group and as the NCU an effect takes up.
    p.Stats.Pairs = {{0, flags}, {54, level}, {75, group}};
    data.add(p);
  };
  program(1, 3, 100, 0x10000);
  program(2, 3, 100, 0x10000);  // same group, same level
  program(3, 2, 100, 0x10000);  // same group, lower
  program(4, 4, 200, 0x10000);
  program(5, 9, 300, 0x18000);  // uses no NCU
  program(6, 9, 100, 0x18000);  // no NCU, but its group holds a level-3 effect
  program(7, 1, 100, 0x18000);
  // Program 1 takes 3 NCU. Program 5 has level 9 but bit 15 set, so it takes none and the total is
  // 3.
  const std::vector<activeNano> running{{.program = 1}, {.program = 5}};
  EXPECT_EQ(usedNCU(data.content, running), 3u);
  EXPECT_TRUE(acceptsNano(data.content, running, 7, 2)) << "a recast frees the old effect's NCU";
  EXPECT_FALSE(acceptsNano(data.content, running, 100, 3)) << "a lower level of the group, even with room";
  // The third argument is the whole capacity, not what is left of it: 3 in use and 4 for program 4
  // just fit into 7, and a capacity of 6 is one short.
  EXPECT_TRUE(acceptsNano(data.content, running, 7, 4));
  EXPECT_FALSE(acceptsNano(data.content, running, 6, 4));
  // Program 6 is also stronger than the level-3 effect in its group, 9 against 3, so neither
  // stacking nor room stands in its way. Program 7 needs no room either, but its level 1 loses to
  // that 3.
  EXPECT_TRUE(acceptsNano(data.content, running, 0, 6)) << "bit 15 needs no room";
  EXPECT_FALSE(acceptsNano(data.content, running, 100, 7)) << "a stronger effect of its group still refuses it";
}

// The shipped buff programs are recognised; the programs of other kinds and
// the fixed effects are not buffs.
TEST(NanoRecordsTest, ShippedBuffsAreStatBuffs) {
  // Reads the game data from the source tree. The two ASSERTs end the test if that fails, since
  // everything below depends on the loaded records.
  auto tree = embeddedFS::fromDirectory((qv::test::sourceRoot() / "server" / "gamedata").string());
  ASSERT_TRUE(tree) << tree.error().message();
  gameContent shipped;
  ASSERT_FALSE(loadGameContent(*tree, shipped));
  for (std::uint32_t id : {310012u, 310013u, 310014u, 310015u, 310016u, 310017u, 310019u})
    EXPECT_TRUE(statBuffNano(shipped, id, anyEvaluable)) << id;
  for (std::uint32_t id : {310001u, 310005u, 310006u, 310008u, 310009u, 310010u, 43374u, 157490u, 125772u})
    EXPECT_FALSE(statBuffNano(shipped, id, anyEvaluable)) << id;
  // 310015 is also the value that stat 75 would default to for program 310015 itself, so a group
  // can be named after its first rank without that rank storing the stat.
  EXPECT_EQ(programStat(shipped, 310016, 75), 310015u) << "the second rank stacks with the first";

  // The other kinds that run as effects, each recognised by its own shape only.
  struct kinds {
    std::uint32_t id;
    bool periodicHostile, periodicHeal, control, debuff;
  };
  // At most one column is true per row. 310001 and 310006 are false throughout because they hit or
  // heal directly, which the periodic form of the question excludes, and 310012 because it is a
  // stat buff.
  const std::vector<kinds> rows = {
      {310001, false, false, false, false}, {310005, true, false, false, false}, {310006, false, false, false, false},
      {310007, false, true, false, false},  {310008, false, false, true, false}, {310009, false, false, true, false},
      {310010, false, false, false, true},  {310011, false, false, false, true}, {310012, false, false, false, false},
  };
  for (const auto& r : rows) {
    // The third argument selects periodic hits when true and direct ones when false; the checks
    // after the loop ask for the direct form.
    EXPECT_EQ(hostileHitNano(shipped, r.id, true, anyEvaluable) != nullptr, r.periodicHostile) << r.id;
    EXPECT_EQ(healingHitNano(shipped, r.id, true, anyEvaluable) != nullptr, r.periodicHeal) << r.id;
    EXPECT_EQ(controlNano(shipped, r.id, anyEvaluable) != nullptr, r.control) << r.id;
    EXPECT_EQ(passiveDebuffNano(shipped, r.id), r.debuff) << r.id;
  }
  for (std::uint32_t direct : {310001u, 310002u, 310003u, 310004u})
    EXPECT_TRUE(hostileHitNano(shipped, direct, false, anyEvaluable)) << direct;
  EXPECT_TRUE(healingHitNano(shipped, 310006, false, anyEvaluable));
  EXPECT_EQ(controlNano(shipped, 310009, anyEvaluable)->ID, 53068u) << "the root";
  // 53045 is also the function the stat buffs above are built from, so its id alone does not tell
  // a snare from a buff.
  EXPECT_EQ(controlNano(shipped, 310008, anyEvaluable)->ID, 53045u) << "the snare";
  EXPECT_TRUE(delayedHealthPaymentNano(shipped, 43374));
  EXPECT_FALSE(delayedHealthPaymentNano(shipped, 43372));
  // Holds just the three records of the family, borrowed from the shipped content, which must
  // outlive it. Recognition succeeding here shows that no other record is needed.
  gameContent altered;
  for (std::uint32_t id : {43374u, 43373u, 43372u}) altered.NanosByID[id] = shipped.nano(id);
  EXPECT_TRUE(delayedHealthPaymentNano(altered, 43374));
  // A copy, so that the shipped record stays as loaded. The altered content then points at this
  // local, which has to live until the last check.
  Item toll = *shipped.nano(43372);
  toll.Stats.Pairs.push_back({8, 1});   // a later pair changes nothing
  // Flipping the lowest bit of the first pair is enough to break the match. The record changed is
  // 43372 while the program asked about is 43374, so the check covers the whole family.
  toll.Stats.Pairs.front().Value ^= 1;  // the flags no longer match
  altered.NanosByID[43372] = &toll;
  EXPECT_FALSE(delayedHealthPaymentNano(altered, 43374)) << "the family's records must match exactly";
}

}  // namespace
}  // namespace qv
