// Buddy lists: the buddy packets, the chat commands, the table write and the
// replies.
#include "chat/buddies.hpp"

#include "chat/chat_state.hpp"
#include "database/world_fixture.hpp"
#include "support/scripted_conn.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes buddyText(std::string_view s) {
  bytes b{static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
bytes buddyCat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
bytes buddyWord(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
bytes command(std::initializer_list<std::string_view> words) {
  bytes out{0, static_cast<std::uint8_t>(words.size())};
  for (auto w : words) {
    const bytes t = buddyText(w);
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

struct Buddies : worldTest {
  chatState state;
  std::shared_ptr<chatClient> alice, bob;
  std::size_t aliceMark = 0;

  void SetUp() override {
    worldTest::SetUp();
    state.db = db;
    state.writer = databaseWriter::start(db, 1);
    ASSERT_FALSE(
        db->exec("INSERT INTO characters (id, name) VALUES (5, 'Alice'), (6, 'Bob'), (7, 'Carol'), "
                 "(8, 'Dave'), (9, 'Eve')"));
    ASSERT_FALSE(
        db->exec("INSERT INTO players (id, last_ip) VALUES (5, '10.0.0.5'), (6, '10.0.0.6'), (7, '10.0.0.7'), "
                 "(8, '10.0.0.8'), (9, '10.0.0.9')"));
    for (std::uint32_t id : {5u, 6u, 7u, 8u, 9u}) {
      chatPerson p;
      p.id = id;
      p.name = std::array{"Alice", "Bob", "Carol", "Dave", "Eve"}[id - 5];
      p.online = true;
      state.people[id] = p;
    }
    bob = connect(6);
    alice = connect(5);
    aliceMark = written(alice).size();
  }
  void TearDown() override {
    state.writer.stop();
    worldTest::TearDown();
  }
  std::shared_ptr<chatClient> connect(std::uint32_t id) {
    auto c = std::make_shared<chatClient>();
    auto conn = std::make_shared<testing::scriptedConn>(std::vector<bytes>{}, "10.0.0." + std::to_string(id));
    c->remoteAddress = conn->remoteAddress().string();
    c->conn = std::move(conn);
    EXPECT_FALSE(initializeChat(state, c, id));
    return c;
  }
  static bytes written(const std::shared_ptr<chatClient>& c) {
    return static_cast<testing::scriptedConn&>(*c->conn).written();
  }
  bytes reply() {
    const bytes all = written(alice);
    bytes out(all.begin() + static_cast<std::ptrdiff_t>(aliceMark), all.end());
    aliceMark = all.size();
    return out;
  }
  std::int64_t rows(const std::string& where = "1") {
    auto n = db->queryValue<std::int64_t>("SELECT COUNT(*) FROM buddies WHERE " + where);
    return n && *n ? **n : -1;
  }
};

TEST_F(Buddies, PacketsAddUpdateAndRemove) {
  ASSERT_FALSE(handleChatBuddy(state, alice, 40, buddyCat({buddyWord(6), buddyText("\x07")})));
  EXPECT_EQ(reply(), buddyCat({chatCharacterNamePacket(6, "Bob"), chatBuddyStatusPacket(6, true, bytes{7})}));
  ASSERT_FALSE(handleChatBuddy(state, alice, 40, buddyCat({buddyWord(7), buddyText("")})));
  EXPECT_EQ(reply(), buddyCat({chatCharacterNamePacket(7, "Carol"), chatBuddyStatusPacket(7, false, bytes{})}));
  EXPECT_EQ(rows("player_id = 5"), 2);
  // The same again writes nothing and answers the same.
  ASSERT_FALSE(db->exec("DELETE FROM buddies WHERE buddy_id = 6"));
  ASSERT_FALSE(handleChatBuddy(state, alice, 40, buddyCat({buddyWord(6), buddyText("\x07")})));
  EXPECT_EQ(reply(), buddyCat({chatCharacterNamePacket(6, "Bob"), chatBuddyStatusPacket(6, true, bytes{7})}));
  EXPECT_EQ(rows("buddy_id = 6"), 0);
  // Removing one that is not listed writes nothing and answers 41.
  ASSERT_FALSE(handleChatBuddy(state, alice, 41, buddyWord(9)));
  EXPECT_EQ(reply(), chatBuddyRemovedPacket(9));
  ASSERT_FALSE(handleChatBuddy(state, alice, 41, buddyWord(7)));
  EXPECT_EQ(rows("player_id = 5"), 0);

  EXPECT_FALSE(handleChatBuddy(state, alice, 40, buddyCat({buddyWord(7), buddyText(std::string(65525, 'm'))})));
  EXPECT_EQ(handleChatBuddy(state, alice, 40, buddyCat({buddyWord(7), buddyText(std::string(65526, 'm'))})).message(),
            "invalid buddy metadata");
  EXPECT_EQ(handleChatBuddy(state, alice, 41, bytes{0, 0}).message(), "invalid buddy identity");
  EXPECT_EQ(handleChatBuddy(state, alice, 41, buddyCat({buddyWord(7), {0}})).message(), "invalid buddy packet length");
}

// Who lists whom follows every change of a list, whichever way it came:
// after each step the index is what the lists say.
TEST_F(Buddies, TheListersFollowEveryChangeOfAList) {
  const auto indexOfLists = [&] {
    std::map<std::uint32_t, std::set<std::uint32_t>> listers;
    for (const auto& [id, person] : state.people) {
      for (const auto& [buddy, metadata] : person.buddies) listers[buddy].insert(id);
    }
    return listers;
  };
  struct row {
    const char* what;
    bool byBob;
    std::uint16_t type;
    bytes body;
  };
  const std::vector<row> rows = {
      {"Alice adds Bob", false, 40, buddyCat({buddyWord(6), buddyText("\x07")})},
      {"Alice adds Carol", false, 40, buddyCat({buddyWord(7), buddyText("")})},
      {"Bob adds Carol by name", true, 120, command({"addbuddy", "Carol"})},
      {"Alice changes Bob's metadata", false, 40, buddyCat({buddyWord(6), buddyText("\x01")})},
      {"Alice removes Carol", false, 41, buddyWord(7)},
      {"Alice removes one she does not list", false, 41, buddyWord(9)},
      {"Alice adds Dave and Eve with the byte 0", false, 40, buddyCat({buddyWord(8), buddyText(std::string(1, '\0'))})},
      {"and Eve", false, 40, buddyCat({buddyWord(9), buddyText(std::string(1, '\0'))})},
      {"Alice removes those with the byte 0", false, 120, command({"rembuddy", "?"})},
      {"Bob removes Carol by name", true, 120, command({"rembuddy", "Carol"})},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_FALSE(handleChatBuddy(state, r.byBob ? bob : alice, r.type, r.body));
    EXPECT_EQ(state.listers, indexOfLists());
  }
  EXPECT_EQ(state.listers, (std::map<std::uint32_t, std::set<std::uint32_t>>{{6, {5}}}));
  // Lists loaded at a start are indexed as they come.
  state.people[7].buddies[5] = {1};
  indexBuddyLists(state);
  EXPECT_EQ(state.listers, indexOfLists());
}

TEST_F(Buddies, CommandsByName) {
  ASSERT_FALSE(handleChatBuddy(state, alice, 120, command({"ADDBUDDY", "carol"})));
  EXPECT_EQ(reply(), buddyCat({chatCharacterNamePacket(7, "Carol"), chatBuddyStatusPacket(7, false, bytes{1})}));
  EXPECT_EQ(rows("player_id = 5 AND buddy_id = 7 AND metadata = x'01'"), 1);
  ASSERT_FALSE(handleChatBuddy(state, alice, 120, command({"addbuddy"})));
  EXPECT_EQ(reply(), chatSystemPacket("Usage: /cc addbuddy <name> or /cc rembuddy <name|?>"));
  ASSERT_FALSE(handleChatBuddy(state, alice, 120, command({"addbuddy", "a", "b"})));
  EXPECT_EQ(reply(), chatSystemPacket("Usage: /cc addbuddy <name> or /cc rembuddy <name|?>"));
  ASSERT_FALSE(handleChatBuddy(state, alice, 120, command({"addbuddy", "alice"})));
  EXPECT_EQ(reply(), chatSystemPacket("You cannot add yourself to your friends list."));
  ASSERT_FALSE(handleChatBuddy(state, alice, 120, command({"rembuddy", "Nobody"})));
  EXPECT_EQ(reply(), chatSystemPacket("Player not found."));
  ASSERT_FALSE(handleChatBuddy(state, alice, 120, command({"wave", "Bob"})));
  ASSERT_FALSE(handleChatBuddy(state, alice, 120, command({})));
  EXPECT_TRUE(reply().empty());

  // "rembuddy ?" removes every buddy stored with the byte 0, in id order, in one write.
  for (std::uint32_t id : {9u, 6u, 8u}) {
    ASSERT_FALSE(handleChatBuddy(state, alice, 40, buddyCat({buddyWord(id), buddyText(std::string(1, '\0'))})));
  }
  (void)reply();
  ASSERT_FALSE(handleChatBuddy(state, alice, 120, command({"rembuddy", "?"})));
  EXPECT_EQ(reply(), buddyCat({chatBuddyRemovedPacket(6), chatBuddyRemovedPacket(8), chatBuddyRemovedPacket(9)}));
  EXPECT_EQ(rows("player_id = 5"), 1);  // Carol stays
  ASSERT_FALSE(handleChatBuddy(state, alice, 120, command({"rembuddy", "?"})));
  EXPECT_TRUE(reply().empty());

  EXPECT_EQ(handleChatBuddy(state, alice, 120, bytes{0}).message(), "invalid chat command");
  EXPECT_EQ(handleChatBuddy(state, alice, 120, buddyCat({{0, 1}, buddyText(std::string("a\0", 2))})).message(),
            "invalid chat command word");
  EXPECT_EQ(handleChatBuddy(state, alice, 120, buddyCat({command({"x"}), {0}})).message(),
            "invalid chat command length");
}

TEST_F(Buddies, AFailedWriteChangesNothing) {
  ASSERT_FALSE(handleChatBuddy(state, alice, 40, buddyCat({buddyWord(6), buddyText("\x07")})));
  (void)reply();
  // A removal whose row is gone (or an addition that changes no row) fails
  // the whole write: the rows before it in the same write stay too.
  auto write = std::make_shared<buddyWrite>();
  write->player = 5;
  write->targets = {6, 9};
  write->remove = true;
  EXPECT_EQ(state.writer.commit(write).message(), "buddy mutation affected 0 rows: <nil>");
  EXPECT_EQ(rows("player_id = 5 AND buddy_id = 6"), 1);

  // The table lost the row behind the chat task's back: the removal's write
  // fails, the connection's error says why, and the list still holds Bob.
  ASSERT_FALSE(db->exec("DELETE FROM buddies"));
  EXPECT_EQ(handleChatBuddy(state, alice, 41, buddyWord(6)).message(), "buddy mutation affected 0 rows: <nil>");
  EXPECT_TRUE(reply().empty());
  EXPECT_TRUE(state.people[5].buddies.contains(6));
  // A buddy id with no player row: the table refuses, memory stays as it was.
  state.people[12] = chatPerson{12, "Ghost", "", true, 0, 0, {}, {}};
  EXPECT_TRUE(handleChatBuddy(state, alice, 40, buddyCat({buddyWord(12), buddyText("")})));
  EXPECT_FALSE(state.people[5].buddies.contains(12));
}

TEST_F(Buddies, WatchersHearLoginsAndLeaves) {
  ASSERT_FALSE(handleChatBuddy(state, bob, 40, buddyCat({buddyWord(7), buddyText("\x05")})));
  const std::size_t before = written(bob).size();
  auto carol = connect(7);
  const bytes all = written(bob);
  EXPECT_EQ(bytes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            chatBuddyStatusPacket(7, true, bytes{5}));
  ASSERT_FALSE(chatLeave(carol).execute(state));
  const bytes after = written(bob);
  EXPECT_EQ(bytes(after.begin() + static_cast<std::ptrdiff_t>(all.size()), after.end()),
            chatBuddyStatusPacket(7, false, bytes{5}));
}

}  // namespace
}  // namespace qv
