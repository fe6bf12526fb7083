/*
 * Pins the NPC dialogues: which groups have a script, which topics each offers and in what order,
 * and how a topic id turns into a reply. An empty topic opens the talk with the greeting and every
 * choice, a topic with a reply returns it with the same choices, and goodbye returns its reply
 * alone. The built-in scripts are checked through npcScript and Talk, and the same rules are
 * checked on hand-made entries through recoveredDialogue.
 */
#include "gamedata/npc_scripts.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The topic ids of each script in order ("goodbye" last where there is a
// farewell).
std::vector<std::string> topics(std::initializer_list<std::pair<int, int>> ranges, bool farewell) {
  // Both ends of a range are included, so {1, 19}, {22, 23} gives 21 ids and leaves out topic-20
  // and topic-21.
  std::vector<std::string> out;
  for (auto [from, to] : ranges) {
    for (int n = from; n <= to; ++n) out.push_back("topic-" + std::to_string(n));
  }
  if (farewell) out.emplace_back("goodbye");
  return out;
}

TEST(NPCScriptsTest, TopicsOrderAndFarewells) {
  struct row {
    std::string group;
    std::vector<std::string> ids;
  };
  std::vector<row> rows = {
      {"710/district/0/fixed/23", topics({{1, 19}, {22, 23}}, false)},
      {"710/district/0/fixed/22", topics({{1, 18}, {23, 26}}, false)},
      {"550/district/8/fixed/3", topics({{1, 38}}, false)},
      {"545/district/1/fixed/8", topics({{1, 12}, {14, 25}}, false)},
      {"600/district/7/fixed/8", topics({{1, 6}}, true)},
      {"610/district/11/fixed/1", topics({{1, 7}}, true)},
      {"550/district/2/fixed/9", topics({{1, 5}}, false)},
      {"565/district/13/fixed/0", topics({{1, 7}}, true)},
      {"560/district/18/fixed/4", topics({{1, 7}}, true)},
      {"610/district/1/fixed/46", topics({{1, 5}}, true)},
      {"595/district/8/fixed/0", topics({{2, 6}}, false)},
      {"685/district/5/fixed/0", topics({{2, 3}}, false)},
      {"1941/district/0/fixed/179", topics({{2, 5}}, false)},
      {"1833/district/0/fixed/0", topics({{1, 1}}, false)},
      {"125/district/0/fixed/218", topics({{3, 6}}, false)},
      {"566/district/1/fixed/5", topics({{1, 1}}, false)},
  };
  // Equal sizes, together with a successful lookup of each distinct group below, mean the script
  // table holds these groups and no others.
  ASSERT_EQ(NPCScripts().size(), rows.size());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.group);
    const NPCScript* s = npcScript(r.group);
    ASSERT_NE(s, nullptr);
    Dialogue open = s->Talk("");
    EXPECT_EQ(open.Text, s->Greeting);
    EXPECT_FALSE(open.Text.empty());
    // Has to stop on a mismatch, since the loop below indexes Choices by the expected count.
    ASSERT_EQ(open.Choices.size(), r.ids.size());
    for (std::size_t i = 0; i < r.ids.size(); ++i) {
      EXPECT_EQ(open.Choices[i].ID, r.ids[i]);
      EXPECT_FALSE(open.Choices[i].Text.empty()) << r.ids[i];
    }
    // Every topic answers with its own reply and offers every choice again;
    // the farewell answers alone.
    for (const auto& entry : s->Entries) {
      Dialogue d = s->Talk(entry.ID);
      EXPECT_EQ(d.Text, entry.Reply);
      EXPECT_FALSE(d.Text.empty()) << entry.ID;
      if (entry.ID == "goodbye") {
        EXPECT_TRUE(d.Choices.empty());
      } else {
        EXPECT_EQ(d.Choices, open.Choices);
      }
    }
    bool farewell = r.ids.back() == "goodbye";
    // A script without a farewell must answer goodbye with an empty Dialogue and one with a
    // farewell must not; this comparison covers both.
    EXPECT_EQ(s->Talk("goodbye") == Dialogue{}, !farewell);
    EXPECT_FALSE(s->Source.empty());
  }
  EXPECT_EQ(npcScript("710/district/0/fixed/24"), nullptr);
}

TEST(NPCScriptsTest, UnknownTopics) {
  const NPCScript* first = npcScript("710/district/0/fixed/23");
  ASSERT_NE(first, nullptr);
  // topic-20 falls in the gap between this script's two ranges, and TOPIC-1 shows that ids match
  // case-sensitively.
  EXPECT_EQ(first->Talk("topic-20"), Dialogue{});
  EXPECT_EQ(first->Talk("topic-0"), Dialogue{});
  EXPECT_EQ(first->Talk("TOPIC-1"), Dialogue{});
  EXPECT_EQ(npcScript("550/district/8/fixed/3")->Talk("goodbye"), Dialogue{});
  Dialogue bye = npcScript("600/district/7/fixed/8")->Talk("goodbye");
  EXPECT_FALSE(bye.Text.empty());
  EXPECT_TRUE(bye.Choices.empty());
}

TEST(NPCScriptsTest, Engine) {
  // Goodbye is not last here, so the cases show that it is recognised by its id rather than its
  // position, and that an entry after it stays reachable.
  std::vector<npcScriptEntry> entries = {
      {"topic-1", "one?", "first"},
      {"topic-3", "three?", ""},  // no reply
      {"goodbye", "bye", "farewell"},
      {"topic-4", "four?", "after the farewell"},
  };
  std::vector<DialogueChoice> all = {
      {"topic-1", "one?"}, {"topic-3", "three?"}, {"goodbye", "bye"}, {"topic-4", "four?"}};
  struct row {
    std::string topic;
    Dialogue want;
  };
  std::vector<row> rows = {
      {"", {"hello", all}},
      {"topic-1", {"first", all}},
      {"topic-4", {"after the farewell", all}},
      {"goodbye", {"farewell", {}}},
      {"topic-3", {}},  // an empty reply gives an empty dialogue, not choices alone
      {"topic-2", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.topic);
    EXPECT_EQ(recoveredDialogue(r.topic, "hello", entries), r.want);
  }
  // An empty greeting still opens with every choice.
  EXPECT_EQ(recoveredDialogue("", "", entries), (Dialogue{"", all}));
  EXPECT_EQ(recoveredDialogue("", "hi", {}), (Dialogue{"hi", {}}));
}

}  // namespace
}  // namespace qv
