// Tells, channel messages, vicinity lines and the history they leave, run
// directly on a chat state with a database writer.
#include "chat/chat_messages.hpp"

#include "chat/buddies.hpp"
#include "chat/chat_history.hpp"
#include "chat/chat_state.hpp"
#include "database/world_fixture.hpp"
#include "support/scripted_conn.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes msgText(std::string_view s) {
  bytes b{static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
bytes msgCat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
bytes msgWord(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

struct ChatMessages : worldTest {
  chatState state;
  manualClock clk;
  std::map<std::uint32_t, std::shared_ptr<chatClient>> chat;

  void SetUp() override {
    worldTest::SetUp();
    state.db = db;
    state.writer = databaseWriter::start(db, 1);
    state.clock = &clk;
    ASSERT_FALSE(
        db->exec("INSERT INTO characters (id, name) VALUES (5, 'Alice'), (6, 'Bob'), (7, 'Carol'), "
                 "(8, 'Dave')"));
    ASSERT_FALSE(
        db->exec("INSERT INTO players (id, last_ip) VALUES (5, '10.0.0.5'), (6, '10.0.0.6'), "
                 "(7, '10.0.0.7'), (8, '10.0.0.8')"));
    for (auto [id, name] :
         std::vector<std::pair<std::uint32_t, std::string>>{{5, "Alice"}, {6, "Bob"}, {7, "Carol"}, {8, "Dave"}}) {
      chatPerson p;
      p.id = id;
      p.name = name;
      p.online = true;
      state.people[id] = p;
    }
    state.people[5].team = 3;
    state.people[6].team = 3;
    for (std::uint32_t id : {5u, 6u, 7u}) login(id);
  }
  void TearDown() override {
    state.writer.stop();
    worldTest::TearDown();
  }
  void login(std::uint32_t id) {
    auto c = std::make_shared<chatClient>();
    auto conn = std::make_shared<testing::scriptedConn>(std::vector<bytes>{}, "10.0.0." + std::to_string(id));
    c->remoteAddress = conn->remoteAddress().string();
    c->conn = std::move(conn);
    ASSERT_FALSE(initializeChat(state, c, id));
    chat[id] = c;
    marks[id] = written(id).size();
  }
  bytes written(std::uint32_t id) { return static_cast<testing::scriptedConn&>(*chat[id]->conn).written(); }
  bool closed(std::uint32_t id) { return static_cast<testing::scriptedConn&>(*chat[id]->conn).closed(); }
  // What the client got since the last look.
  bytes since(std::uint32_t id) {
    const bytes all = written(id);
    bytes out(all.begin() + static_cast<std::ptrdiff_t>(marks[id]), all.end());
    marks[id] = all.size();
    return out;
  }
  std::int64_t rows(const std::string& where = "1") {
    auto n = db->queryValue<std::int64_t>("SELECT COUNT(*) FROM chat_history WHERE " + where);
    EXPECT_TRUE(n);
    return n && *n ? **n : -1;
  }
  error packet(std::uint32_t from, std::uint16_t type, const bytes& body) {
    return handlePacket(state, chat[from], type, body);
  }
  std::map<std::uint32_t, std::size_t> marks;
};

TEST_F(ChatMessages, AGlobalLineReachesEveryoneAndIsStoredForEach) {
  const bytes meta{1, 0, 0, 0, 0, 0, 0};
  ASSERT_FALSE(
      packet(5, 65, msgCat({{0x87, 0, 0, 0, 1}, msgText("hello\0"), msgText(std::string(meta.begin(), meta.end()))})));
  const bytes want = msgCat({chatCharacterNamePacket(5, "Alice"),
                             chatWriter().channel(globalChatChannel).u32(5).text("hello").text(meta).frame(65)});
  for (std::uint32_t id : {5u, 6u, 7u}) EXPECT_EQ(since(id), want) << id;
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(rows("channel = 'Global' AND sender_id = 5 AND message = 'hello'"), 3);
}

TEST_F(ChatMessages, EachSendersGlobalLinesKeepAPace) {
  const auto global = [](const std::string& text) { return msgCat({{0x87, 0, 0, 0, 1}, msgText(text), msgText("")}); };
  for (int i = 0; i < static_cast<int>(globalLineBurst); ++i) ASSERT_FALSE(packet(5, 65, global(std::to_string(i))));
  for (std::uint32_t id : {5u, 6u, 7u}) (void)since(id);
  // One line too many: the sender is told, nobody else gets or stores it.
  ASSERT_FALSE(packet(5, 65, global("too fast")));
  EXPECT_EQ(since(5), chatSystemPacket(globalLinesTooFast));
  EXPECT_TRUE(since(6).empty());
  EXPECT_EQ(rows("message = 'too fast'"), 0);
  // Another sender has a pace of its own; team lines and tells have none.
  ASSERT_FALSE(packet(6, 65, global("bob")));
  EXPECT_EQ(rows("message = 'bob'"), 3);
  ASSERT_FALSE(packet(5, 65, msgCat({{2, 0, 0, 0, 3}, msgText("team"), msgText("")})));
  EXPECT_EQ(rows("message = 'team'"), 2);
  // After the refill, one more line.
  clk.advance(globalLineRefill);
  ASSERT_FALSE(packet(5, 65, global("again")));
  EXPECT_EQ(rows("message = 'again'"), 3);
  ASSERT_FALSE(packet(5, 65, global("and again")));
  EXPECT_EQ(rows("message = 'and again'"), 0);
}

TEST_F(ChatMessages, TellsGoToOneRecipientOrAreAnswered) {
  const bytes mode = msgText(std::string("\0", 1));
  ASSERT_FALSE(packet(5, 30, msgCat({msgWord(6), msgText("psst"), mode})));
  EXPECT_EQ(since(6),
            msgCat({chatCharacterNamePacket(5, "Alice"), chatWriter().u32(5).text("psst").text(bytes{0}).frame(30)}));
  EXPECT_TRUE(since(5).empty());
  EXPECT_EQ(rows("channel = 'tell' AND recipient_id = 6 AND recipient = 'Bob'"), 2);

  // Dave is in the world but not in chat.
  ASSERT_FALSE(packet(5, 30, msgCat({msgWord(8), msgText("hi"), mode})));
  EXPECT_EQ(since(5), chatSystemPacket("Player not online."));
  EXPECT_EQ(rows(), 2);
  // To oneself: one row.
  ASSERT_FALSE(packet(5, 30, msgCat({msgWord(5), msgText("me"), mode})));
  EXPECT_EQ(rows("message = 'me'"), 1);
  // Only the mode byte and nothing to say: nothing.
  ASSERT_FALSE(packet(5, 30, msgCat({msgWord(6), msgText(""), mode})));
  EXPECT_TRUE(since(6).empty());
}

TEST_F(ChatMessages, MalformedLinesEndTheConnection) {
  const bytes global{0x87, 0, 0, 0, 1};
  struct badCase {
    const char* what;
    std::uint16_t type;
    bytes body;
    std::string want;
  };
  const std::vector<badCase> cases = {
      {"short tell", 30, {0, 0, 5}, "invalid chat tell"},
      {"empty tell mode", 30, msgCat({msgWord(6), msgText("x"), msgText("")}), "invalid chat tell mode"},
      {"other tell mode", 30, msgCat({msgWord(6), msgText("x"), msgText("\x01")}), "invalid chat tell mode"},
      {"global number 2", 65, msgCat({{0x87, 0, 0, 0, 2}, msgText("x"), msgText("")}), "invalid chat channel"},
      {"channel kind 3", 65, msgCat({{3, 0, 0, 0, 1}, msgText("x"), msgText("")}), "invalid chat channel"},
      {"4097 bytes", 65, msgCat({global, msgText(std::string(4097, 'a')), msgText("")}), "invalid chat message"},
      {"NUL inside", 65, msgCat({global, msgText(std::string("a\0b", 3)), msgText("")}), "invalid chat message"},
      {"byte after", 65, msgCat({global, msgText("a"), msgText(""), {0}}), "invalid chat message"},
      {"bad metadata", 65, msgCat({global, msgText("a"), msgText("\x02")}), "invalid chat metadata"},
      {"65532-byte body", 65, msgCat({global, msgText(std::string(65523, 'a')), msgText("")}),
       "chat message exceeds delivery frame"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packet(5, c.type, c.body).message(), c.want) << c.what;
  }
  // The limits themselves pass: 4,096 bytes and a NUL, and a 65,531-byte
  // body (long metadata), which reaches everyone as a full 65,535-byte body.
  EXPECT_FALSE(packet(5, 65, msgCat({global, msgText(std::string(4096, 'a') + '\0'), msgText("")})));
  for (std::uint32_t id : {5u, 6u, 7u}) (void)since(id);
  bytes meta(13, 0);
  meta = msgCat({meta, msgText(std::string(65504, 'm')), msgText("")});
  const bytes longest = msgCat({global, msgText("a"), msgText(std::string(meta.begin(), meta.end()))});
  ASSERT_EQ(longest.size(), 65531u);
  ASSERT_FALSE(packet(5, 65, longest));
  const bytes got = since(6);
  const bytes name = chatCharacterNamePacket(5, "Alice");
  ASSERT_EQ(got.size(), name.size() + 4 + 65535);
  EXPECT_EQ(got[name.size() + 2], 0xFF);
  EXPECT_EQ(got[name.size() + 3], 0xFF);
}

TEST_F(ChatMessages, TeamLinesReachTheTeamAndOtherNumbersAreDropped) {
  // The login told Alice and Bob of their team.
  EXPECT_EQ(chat[5]->teamID, 3u);
  const bytes team{2, 0, 0, 0, 3};
  ASSERT_FALSE(packet(5, 65, msgCat({team, msgText("go"), msgText("")})));
  const bytes want = msgCat({chatCharacterNamePacket(5, "Alice"),
                             chatWriter().channel(teamChatChannel(3)).u32(5).text("go").text("").frame(65)});
  EXPECT_EQ(since(5), want);
  EXPECT_EQ(since(6), want);
  EXPECT_TRUE(since(7).empty());
  ASSERT_FALSE(packet(5, 65, msgCat({{2, 0, 0, 0, 4}, msgText("go"), msgText("")})));
  EXPECT_TRUE(since(5).empty());
  // A client not (yet) told of its person's team sends nowhere either.
  (void)moveChatTeam(*chat[5], 0);
  ASSERT_FALSE(packet(5, 65, msgCat({team, msgText("go"), msgText("")})));
  EXPECT_TRUE(since(5).empty());
  EXPECT_TRUE(since(6).empty());
  EXPECT_EQ(rows("channel = 'Team'"), 2);
}

TEST_F(ChatMessages, VicinityLinesReachListenersInChatAndAreStoredForTheSpeaker) {
  auto line = std::make_shared<chatVicinity>();
  line->entry.Channel = "shout";
  line->entry.SenderID = 8;  // Dave has no chat connection
  line->entry.Sender = "Dave";
  line->entry.Playfield = 950;
  line->entry.Message = "\x80 hey";
  line->recipients = {8, 6};
  line->kind = 2;
  line->metadata = {1, 0, 0, 0, 0, 0, 0};
  ASSERT_FALSE(line->execute(state));
  EXPECT_EQ(since(6), msgCat({chatCharacterNamePacket(8, "Dave"),
                              chatWriter().u32(8).text("\x80 hey").u16(8).u8(2).bytes(line->metadata).frame(34)}));
  EXPECT_TRUE(since(5).empty());
  EXPECT_EQ(rows("owner = 8 AND channel = 'shout' AND playfield = 950"), 1);
  EXPECT_EQ(rows("owner = 6 AND message = '\xE2\x82\xAC hey'"), 1);
}

TEST_F(ChatMessages, ALineWhoseHistoryWriteFailsIsStillDelivered) {
  state.writer.stop();
  ASSERT_FALSE(packet(5, 65, msgCat({{0x87, 0, 0, 0, 1}, msgText("still here"), msgText("")})));
  EXPECT_FALSE(since(6).empty());
  EXPECT_EQ(rows(), 0);
}

TEST_F(ChatMessages, ALoginReplaysTheNewestLinesOldestFirst) {
  for (int i = 0; i < 600; ++i) {
    clk.advance(std::chrono::seconds(1));
    ASSERT_FALSE(packet(5, 30, msgCat({msgWord(7), msgText(std::to_string(i)), msgText(std::string("\0", 1))})));
  }
  ASSERT_FALSE(packet(7, 65, msgCat({{0x87, 0, 0, 0, 1}, msgText("\x80\x81\xA0\xFF"), msgText("")})));
  // Each player keeps only the lines a login replays.
  EXPECT_EQ(rows("owner = 5"), 500);
  EXPECT_EQ(rows("owner = 7"), 500);
  EXPECT_EQ(rows("owner = 6"), 1);
  auto [lines, err] = readChatHistory(*db, 5);
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front().Message, "101");
  EXPECT_EQ(lines[498].Message, "599");
  EXPECT_EQ(lines.back().Message, "\xE2\x82\xAC\xC2\x81\xC2\xA0\xC3\xBF");
  EXPECT_EQ(chatHistoryPacket(lines.back()),
            chatSystemPacket(std::string("[History 2027-01-15 08:10:00 UTC] [Global] Carol: ") + "\x80\x81\xA0\xFF"));
  EXPECT_EQ(chatHistoryPacket(lines[498]),
            chatSystemPacket("[History 2027-01-15 08:10:00 UTC] [tell] Alice -> Carol: 599"));
  // Lines removed otherwise (a deletion takes those a player sent) leave
  // gaps: the owner then keeps fewer, never more.
  ASSERT_FALSE(db->exec("DELETE FROM chat_history WHERE owner = 7 AND message IN ('300', '301')"));
  ASSERT_FALSE(packet(5, 30, msgCat({msgWord(7), msgText("last"), msgText(std::string("\0", 1))})));
  EXPECT_EQ(rows("owner = 7"), 498);
  EXPECT_EQ(rows("owner = 7 AND message = '101'"), 0);
  EXPECT_EQ(rows("owner = 5"), 500);
}

// Beside each owner's bound, the whole history keeps only its newest rows,
// whoever owns them, so the disk does not grow with the number of players in
// chat. Small bounds stand for the real ones.
TEST_F(ChatMessages, TheWholeHistoryKeepsItsNewestRowsOldestFirst) {
  struct testCase {
    const char* what;
    std::uint32_t perOwner, total;
    std::vector<std::vector<std::uint32_t>> lines;  // the owners of each line, line i says "i"
    std::vector<std::string> kept;                  // "owner:line", oldest first
  };
  const std::vector<testCase> cases = {
      {"under both bounds", 10, 10, {{1, 2}, {1}}, {"1:0", "2:0", "1:1"}},
      {"the oldest rows go, whoever owns them", 10, 4, {{1, 2}, {1}, {3}, {2, 3}}, {"1:1", "3:2", "2:3", "3:3"}},
      {"an owner's bound first", 2, 5, {{1}, {1}, {1}, {1}, {2, 3}}, {"1:2", "1:3", "2:4", "3:4"}},
      // The gaps an owner's bound leaves in the ids do not count: one busy
      // talker does not wipe the others' lines while rows are below the bound,
      {"gaps below the bound", 1, 3, {{2}, {3}, {1}, {1}, {1}, {1}}, {"2:0", "3:1", "1:5"}},
      // and beyond it exactly the newest rows stay.
      {"gaps beyond the bound", 1, 2, {{2}, {3}, {1}, {1}, {1}, {1}}, {"3:1", "1:5"}},
      {"a line to more owners than the bound", 10, 3, {{1}, {1, 2, 3, 4, 5}}, {"3:1", "4:1", "5:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(db->exec("DELETE FROM chat_history"));
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      chatHistoryEntry entry;
      entry.Channel = "Global";
      entry.SenderID = c.lines[i].front();
      entry.Message = std::to_string(i);
      chatHistoryWrite write(c.lines[i], entry);
      write.perOwner = c.perOwner;
      write.total = c.total;
      auto tx = db->begin();
      ASSERT_TRUE(tx);
      ASSERT_FALSE(write.persist(*tx));
      ASSERT_FALSE(tx->commit());
    }
    std::vector<std::string> kept;
    ASSERT_FALSE(db->forEach("SELECT owner, message FROM chat_history ORDER BY id", [&](const statement& r) {
      kept.push_back(std::to_string(r.int64(0)) + ":" + r.text(1));
      return error();
    }));
    EXPECT_EQ(kept, c.kept);
  }
  // The server's bounds: a full history for 200 players in all.
  const chatHistoryWrite write({5}, chatHistoryEntry{});
  EXPECT_EQ(write.perOwner, 500u);
  EXPECT_EQ(write.total, 100'000u);
}

TEST_F(ChatMessages, AStoredTimeThatIsNotRFC3339SpoilsTheWholeRead) {
  ASSERT_FALSE(packet(6, 65, msgCat({{0x87, 0, 0, 0, 1}, msgText("fine"), msgText("")})));
  ASSERT_FALSE(
      db->exec("INSERT INTO chat_history (owner, time, channel, sender_id, sender, recipient_id, recipient, playfield, "
               "message) VALUES (6, '2027-01-15 08:00:00', 'Global', 5, 'Alice', 0, '', 0, 'odd')"));
  auto [lines, err] = readChatHistory(*db, 6);
  EXPECT_TRUE(err);
  EXPECT_TRUE(lines.empty());
  // The login goes on without the history.
  login(6);
  const bytes batch = written(6);
  ASSERT_GE(batch.size(), 4u);
  EXPECT_EQ(batch[1], chatPacket::loginAccepted);
  EXPECT_EQ(std::search(batch.begin(), batch.end(), std::begin("[History"), std::end("[History") - 1), batch.end());
  EXPECT_TRUE(state.clients.contains(6));
}

TEST_F(ChatMessages, OneUnreadableStoredTimeAnywhereInTheHistorySpoilsTheWholeRead) {
  // Three lines of one owner, oldest first; the row at `bad` has a time that
  // is not RFC 3339 (-1: none has).
  const struct {
    const char* what;
    int bad;
  } rows[] = {{"all readable", -1}, {"the oldest", 0}, {"in the middle", 1}, {"the newest", 2}};
  std::uint32_t owner = 100;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    for (int i = 0; i < 3; ++i) {
      const std::string time =
          i == r.bad ? "2027-01-15 08:00:0" + std::to_string(i) : "2027-01-15T08:00:0" + std::to_string(i) + "Z";
      ASSERT_FALSE(db->exec(
          "INSERT INTO chat_history (owner, time, channel, sender_id, sender, recipient_id, recipient, playfield, "
          "message) VALUES (?, ?, 'Global', 5, 'Alice', 0, '', 0, ?)",
          owner, time, std::to_string(i)));
    }
    auto [lines, err] = readChatHistory(*db, owner);
    EXPECT_EQ(static_cast<bool>(err), r.bad >= 0) << err;
    std::vector<std::string> read;
    for (const auto& line : lines) read.push_back(line.Message);
    const std::vector<std::string> expected =
        r.bad >= 0 ? std::vector<std::string>{} : std::vector<std::string>{"0", "1", "2"};
    EXPECT_EQ(read, expected);
    ++owner;
  }
}

TEST(ChatHistoryOwners, SenderFirstThenEachRecipientOnceInOrder) {
  struct testCase {
    std::uint32_t sender;
    std::vector<std::uint32_t> recipients;
    std::vector<std::uint32_t> owners;
  };
  const std::vector<testCase> cases = {
      {5, {}, {5}},
      {5, {6, 7}, {5, 6, 7}},
      {5, {5}, {5}},                    // a tell to oneself
      {5, {7, 5, 6, 7, 6}, {5, 7, 6}},  // the sender among them, repeats anywhere
      {9, {3, 3, 3, 1, 2, 1}, {9, 3, 1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<chatClient>> clients;
    for (const std::uint32_t id : c.recipients) {
      auto client = std::make_shared<chatClient>();
      client->id = id;
      clients.push_back(std::move(client));
    }
    EXPECT_EQ(chatHistoryOwners(c.sender, clients), c.owners) << c.sender;
  }
  // Many recipients with every id twice: each once, in first-seen order.
  std::vector<std::shared_ptr<chatClient>> many;
  std::vector<std::uint32_t> want{1};
  for (std::uint32_t round = 0; round < 2; ++round) {
    for (std::uint32_t id = 20000; id > 1; --id) {
      auto client = std::make_shared<chatClient>();
      client->id = id;
      many.push_back(std::move(client));
      if (round == 0) want.push_back(id);
    }
  }
  EXPECT_EQ(chatHistoryOwners(1, many), want);
}

TEST(Windows1252, BothWays) {
  EXPECT_EQ(windows1252ToUTF8("a\x80\x81\x9F\xE9"), "a\xE2\x82\xAC\xC2\x81\xC5\xB8\xC3\xA9");
  EXPECT_EQ(utf8ToWindows1252("a\xE2\x82\xAC\xC2\x81\xC5\xB8\xC3\xA9"), "a\x80\x81\x9F\xE9");
  EXPECT_EQ(utf8ToWindows1252("\xE4\xB8\xAD|\xFF|\xC2\x80"), "?|?|?");  // no byte, not UTF-8, U+0080
}

}  // namespace
}  // namespace qv
