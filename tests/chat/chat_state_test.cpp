// The chat task's state: the login's checks and batch, replacement, later
// packets and the presence commands, run directly on a chat state.
#include "chat/chat_state.hpp"

#include "browser_stream/stream.hpp"
#include "browser_stream/stream_protocol.hpp"
#include "database/bans.hpp"
#include "database/world_fixture.hpp"
#include "support/scripted_conn.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using bytes = std::vector<std::uint8_t>;

// A text as the packets carry it: its length in two bytes, high byte first, then its bytes. "Bob"
// becomes 0, 3, 'B', 'o', 'b', and 4097 letters start with 0x10, 0x01.
bytes stateText(std::string_view s) {
  bytes b{static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
bytes stateCat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr std::string_view statusURL = "http://127.0.0.1:8080/status";

// The characters exist twice, as database rows and as persons in memory, and a login draws on
// both. A test that changes one side has to keep the other in step, or the login is refused for a
// reason it did not mean to check. Commands run on the test's own thread, so the state needs no
// lock here.
struct ChatState : worldTest {
  chatState state;

  void SetUp() override {
    worldTest::SetUp();
    state.db = db;
    ASSERT_FALSE(
        db->exec("INSERT INTO characters (id, name, browser_token_hash) VALUES (5, 'Alice', ''), (6, 'Bob', ''), "
                 "(7, 'Carol', 'cafe'), (8, 'Dave', ''), (9, 'Eve', '')"));
    // A TCP login must come from the address stored here. Bob's differs from the default of
    // client(), which is why his connections are made with 10.9.9.9.
    ASSERT_FALSE(
        db->exec("INSERT INTO players (id, last_ip) VALUES (5, '10.1.2.3'), (6, '10.9.9.9'), (7, ''), "
                 "(8, '10.1.2.3'), (9, '10.1.2.3')"));
    person(5, "Alice", "", true);
    person(6, "Bob", "", true);
    person(7, "Carol", "cafe", true);
    // Dave is the one person offline, which leaves four online. That is the 4 in the greetings
    // expected below.
    person(8, "Dave", "", false);
    person(9, "Eve", "", true);
  }
  // Puts a fresh person under the id, so waiting lines and buddies set before are lost. Tests add
  // those after the set-up.
  void person(std::uint32_t id, std::string name, std::string credential, bool online) {
    chatPerson p;
    p.id = id;
    p.name = std::move(name);
    p.credential = std::move(credential);
    p.online = online;
    state.people[id] = std::move(p);
  }
  // A connection without a writer: what the chat task sends is written at once.
  std::shared_ptr<chatClient> client(std::string ip = "10.1.2.3", std::uint32_t id = 0, std::string token = "") {
    // Without an id and a token this stands for a TCP connection, which names its character only
    // at the login. With both it stands for a browser connection opened for that character with
    // that credential.
    auto c = std::make_shared<chatClient>();
    auto conn = std::make_shared<testing::scriptedConn>(std::vector<bytes>{}, ip);
    // The address is read before the connection is moved into the client; afterwards the local
    // pointer is empty.
    c->remoteAddress = conn->remoteAddress().string();
    c->conn = std::move(conn);
    c->id = id;
    c->browserTokenHash = std::move(token);
    c->statusURL = statusURL;
    return c;
  }
  static bytes written(const std::shared_ptr<chatClient>& c) {
    // The cast holds only for clients made by client(). The result is everything written since the
    // connection began, so a test that wants the newest bytes has to remember the earlier size.
    return static_cast<testing::scriptedConn&>(*c->conn).written();
  }
  static bool closed(const std::shared_ptr<chatClient>& c) {
    return static_cast<testing::scriptedConn&>(*c->conn).closed();
  }
  std::string greeting(int online) {
    // Only exactly one takes the singular: 1 gives "1 player online", 4 gives "4 players online".
    return fmt::format("[Server] {} {} online. Find other players at {}", online, online == 1 ? "player" : "players",
                       statusURL);
  }
  // The bytes a login answers with, in their fixed order: accepted, the character's own name, the
  // global channel, then whatever the test adds (buddies or a team channel), and the greeting
  // last.
  bytes batch(std::uint32_t id, std::string_view name, std::initializer_list<bytes> extra, int online) {
    bytes out = stateCat(
        {chatLoginAcceptedPacket(), chatCharacterNamePacket(id, name), chatChannelJoinedPacket(globalChatChannel)});
    for (const auto& e : extra) out.insert(out.end(), e.begin(), e.end());
    const bytes hello = chatSystemPacket(greeting(online));
    out.insert(out.end(), hello.begin(), hello.end());
    return out;
  }
};

TEST_F(ChatState, RefusedLoginsRegisterNothing) {
  // The bans go into the database after the persons were set up, and nothing in memory is told.
  // The login has to find them there itself.
  ASSERT_FALSE(db->exec("INSERT INTO player_bans (player_id) VALUES (9)"));
  ASSERT_FALSE(db->exec("INSERT INTO ip_bans (ip) VALUES ('10.6.6.6')"));
  // Bob's stored address becomes the banned one, so his login passes the address comparison and
  // only the ban is left to refuse it.
  ASSERT_FALSE(db->exec("UPDATE players SET last_ip = '10.6.6.6' WHERE id = 6"));
  struct refusal {
    const char* what;
    std::shared_ptr<chatClient> from;
    std::uint32_t claimed;
    const error& want;
  };
  const std::vector<refusal> cases = {
      {"unknown character", client(), 77, chatNotAuthenticated()},
      {"offline character", client(), 8, chatNotAuthenticated()},
      {"browser character over TCP", client(), 7, chatNotAuthenticated()},
      {"another address than the world connection", client("10.1.2.4"), 5, chatNotAuthenticated()},
      {"browser opened with an older credential", client("10.1.2.4", 7, "beef"), 7, chatCredentialReplaced()},
      {"banned player", client(), 9, gameAccessBanned()},
      {"banned address", client("10.6.6.6"), 6, gameAccessBanned()},
      {"banned address, IPv4-mapped", client("::ffff:10.6.6.6"), 6, gameAccessBanned()},
  };
  // Carol's world connection came from the address of her TCP login: only
  // her being a browser character refuses it.
  ASSERT_FALSE(db->exec("UPDATE players SET last_ip = '10.1.2.3' WHERE id = 7"));
  for (const auto& c : cases) {
    const error err = initializeChat(state, c.from, c.claimed);
    EXPECT_TRUE(is(err, c.want)) << c.what << ": " << err;
    // A refusal is returned to the caller as an error; the chat state itself sends the client
    // nothing.
    EXPECT_TRUE(written(c.from).empty()) << c.what;
  }
  EXPECT_TRUE(state.clients.empty());
  // Without her credential the same login passes.
  state.people[7].credential.clear();
  // This shows that the rows above were not refused by something wrong in the set-up.
  EXPECT_FALSE(initializeChat(state, client(), 7));
}

TEST_F(ChatState, ALoginSendsItsBatchInOneWriteThenPendingLinesAndBuddyNotices) {
  state.people[5].pending = {"door one", "door two"};
  // Metadata belongs to the one who keeps the list. The two values differ so that a notice
  // carrying the other side's bytes would show.
  state.people[5].buddies[6] = {0xAB};
  state.people[6].buddies[5] = {0xCD};
  auto bob = client("10.9.9.9");
  // Bob logs in first, so that Alice's batch shows him online and he has a connection on which to
  // hear of her.
  ASSERT_FALSE(initializeChat(state, bob, 6));
  const std::size_t bobBefore = written(bob).size();

  auto alice = client();
  ASSERT_FALSE(initializeChat(state, alice, 5));
  EXPECT_EQ(alice->id, 5u);
  EXPECT_EQ(state.clients.at(5), alice);
  // A buddy takes two packets in the batch, the name and then the status, the latter with Alice's
  // own metadata for him.
  const bytes buddies = stateCat({chatCharacterNamePacket(6, "Bob"), chatBuddyStatusPacket(6, true, bytes{0xAB})});
  EXPECT_EQ(written(alice),
            stateCat({batch(5, "Alice", {buddies}, 4), chatSystemPacket("door one"), chatSystemPacket("door two")}));
  // Lines once sent are dropped; kept, they would be sent again at the next login.
  EXPECT_TRUE(state.people[5].pending.empty());
  // Bob lists Alice: told she came.
  const bytes bobAll = written(bob);
  const bytes bobSaw(bobAll.begin() + static_cast<std::ptrdiff_t>(bobBefore), bobAll.end());
  EXPECT_EQ(bobSaw, chatBuddyStatusPacket(5, true, bytes{0xCD}));

  // When she leaves, told she went; a leave of a stale client says nothing.
  ASSERT_FALSE(chatLeave(alice).execute(state));
  EXPECT_FALSE(state.clients.contains(5));
  const bytes after = written(bob);
  // The notice is 15 bytes long: 4 of header, 4 for the id, 4 for the status, 2 for the metadata's
  // length and 1 of metadata.
  EXPECT_EQ(bytes(after.end() - 15, after.end()), chatBuddyStatusPacket(5, false, bytes{0xCD}));
  ASSERT_FALSE(chatLeave(alice).execute(state));
  EXPECT_EQ(written(bob).size(), after.size());
}

TEST_F(ChatState, TheGreetingCountsOnlinePersonsAndATeamMemberJoinsTwoChannels) {
  // With Dave already offline this leaves Alice alone, so the greeting must say "1 player online".
  for (auto id : {6u, 7u, 9u}) state.people[id].online = false;
  auto alice = client();
  ASSERT_FALSE(initializeChat(state, alice, 5));
  EXPECT_EQ(written(alice), batch(5, "Alice", {}, 1));

  // Bob makes two online. The count goes by the persons' online flag and not by chat connections:
  // in the tests above it is 4 with fewer clients logged in.
  state.people[6].online = true;
  state.people[6].team = 7;
  auto bob = client("10.9.9.9");
  ASSERT_FALSE(initializeChat(state, bob, 6));
  EXPECT_EQ(bob->teamID, 7u);
  // The team channel comes after the global one and before the greeting.
  EXPECT_EQ(written(bob), batch(6, "Bob", {chatChannelJoinedPacket(teamChatChannel(7))}, 2));
}

TEST_F(ChatState, ASecondLoginReplacesTheFirstWithoutBuddyNotices) {
  // Bob lists Alice, so he would hear of it if the replacement were treated as a leave and a new
  // arrival.
  state.people[6].buddies[5] = {1};
  auto bob = client("10.9.9.9");
  ASSERT_FALSE(initializeChat(state, bob, 6));
  auto first = client();
  ASSERT_FALSE(initializeChat(state, first, 5));
  // Taken after the first login, because Bob was rightly told of that one.
  const std::size_t bobBefore = written(bob).size();

  auto second = client();
  ASSERT_FALSE(initializeChat(state, second, 5));
  EXPECT_TRUE(closed(first));
  EXPECT_EQ(state.clients.at(5), second);
  // The new connection gets the full batch again, and the count stays 4 because no person came or
  // went.
  EXPECT_EQ(written(second), batch(5, "Alice", {}, 4));
  // The old connection's leave finds it replaced: nobody hears anything.
  ASSERT_FALSE(chatLeave(first).execute(state));
  // The leave has to compare the connection and not only the id. By id alone, the late leave of
  // the first would remove the second and report Alice gone.
  EXPECT_EQ(state.clients.at(5), second);
  EXPECT_EQ(written(bob).size(), bobBefore);
  // The old one's packets are refused from now on.
  EXPECT_TRUE(is(handlePacket(state, first, chatPacket::echo, {}), chatSessionEnded()));
}

TEST_F(ChatState, ASecondLoginEndsTheBrowserStreamOfTheFirstWithTakenOver) {
  // The streams get null for what they would otherwise work with; the test reads nothing but their
  // stop code. The letter only tells the two apart.
  const auto stream = [](char fill) {
    return std::make_shared<browserStream>(nullptr, nullptr, std::string(36, fill), 7, true, nullptr, "10.1.2.3");
  };
  auto first = client("10.1.2.3", 7, "cafe");
  first->stream = stream('a');
  ASSERT_FALSE(initializeChat(state, first, 7));
  EXPECT_EQ(first->stream->stopCode(), 0) << "a first login ends nothing";

  // Another tab of the same browser character logs in to chat again.
  auto second = client("10.1.2.3", 7, "cafe");
  second->stream = stream('b');
  ASSERT_FALSE(initializeChat(state, second, 7));
  // A replaced browser client loses both its stream and its connection, and the stream's code
  // carries the reason.
  EXPECT_EQ(first->stream->stopCode(), streamTakenOver);
  EXPECT_TRUE(closed(first));
  EXPECT_EQ(state.clients.at(7), second);
  // The new stream must still have code 0, which here means that nobody has stopped it.
  EXPECT_EQ(second->stream->stopCode(), 0);
  EXPECT_FALSE(closed(second));
}

TEST_F(ChatState, LaterPacketsAreCheckedAndDispatched) {
  auto alice = client();
  ASSERT_FALSE(initializeChat(state, alice, 5));
  std::size_t mark = written(alice).size();
  // Returns what was written since the last call and moves the mark forward. Each step has to read
  // its own answer, or it turns up in the next step's comparison.
  const auto since = [&] {
    const bytes all = written(alice);
    bytes out(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
    mark = all.size();
    return out;
  };

  ASSERT_FALSE(handlePacket(state, alice, chatPacket::echo, bytes{1, 2, 3}));
  // The echo comes back under its own type, 100, with the body length 3 and the same three bytes.
  EXPECT_EQ(since(), (bytes{0, 100, 0, 3, 1, 2, 3}));
  // Another letter case and one trailing NUL find the stored name.
  ASSERT_FALSE(handlePacket(state, alice, chatPacket::nameLookup, stateText(std::string("cAROL\0", 6))));
  // The answer carries the name as stored, "Carol", and not the spelling that was asked for.
  EXPECT_EQ(since(), chatNameAnswerPacket(7, bytes{'C', 'a', 'r', 'o', 'l'}));
  ASSERT_FALSE(handlePacket(state, alice, chatPacket::nameLookup, stateText("Nobody")));
  // An unknown name is no error: the answer gives the id for nobody and repeats the name as sent.
  EXPECT_EQ(since(), chatNameAnswerPacket(chatNobody, bytes{'N', 'o', 'b', 'o', 'd', 'y'}));
  // These types are taken without an error and without an answer, whereas an unknown type such as
  // 7 below is an error.
  for (std::uint16_t ignored : {42, 64, 66, 110}) {
    ASSERT_FALSE(handlePacket(state, alice, ignored, bytes{9, 9})) << ignored;
  }
  EXPECT_TRUE(since().empty());

  // One trailing NUL is allowed, so the rows probe around that rule: nothing before it, one
  // inside, two at the end. The names with a NUL are built with an explicit length, because the
  // literal would otherwise end at its first NUL.
  const std::vector<std::pair<const char*, bytes>> badLookups = {
      {"empty", stateText("")},
      {"only a NUL", stateText(std::string(1, '\0'))},
      {"a NUL inside", stateText(std::string("a\0b", 3))},
      {"two NULs at the end", stateText(std::string("ab\0\0", 4))},
      {"over 4096 bytes", stateText(std::string(4097, 'a'))},
      {"bytes after the name", stateCat({stateText("Bob"), bytes{0}})},
      {"no string", bytes{0}},
  };
  for (const auto& [what, body] : badLookups) {
    EXPECT_EQ(handlePacket(state, alice, chatPacket::nameLookup, body).message(), "invalid chat name lookup") << what;
  }
  // Exactly 4096 bytes still pass, the other side of the 4097 refused above. No character has such
  // a name, but that is no error.
  EXPECT_FALSE(handlePacket(state, alice, chatPacket::nameLookup, stateText(std::string(4096, 'a'))));
  EXPECT_EQ(handlePacket(state, alice, 7, {}).message(), "unsupported chat packet 7");

  // The session ends with the world character.
  ASSERT_FALSE(chatWorldPresence(5, "Alice", "", false).execute(state));
  EXPECT_TRUE(closed(alice));
  EXPECT_TRUE(is(handlePacket(state, alice, chatPacket::echo, {}), chatSessionEnded()));
}

TEST_F(ChatState, PresenceCreatesPersonsAndDisconnectsClientsThatNoLongerFit) {
  // A new character: its person appears, and a login works once it is online.
  ASSERT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (11, 'Newbie')"));
  ASSERT_FALSE(db->exec("INSERT INTO players (id, last_ip) VALUES (11, '10.1.2.3')"));
  // The command creates the person, so a character made after the start can chat without a
  // restart.
  ASSERT_FALSE(chatWorldPresence(11, "Newbie", "", true).execute(state));
  ASSERT_FALSE(initializeChat(state, client(), 11));

  // A browser client opened with the old credential goes when it changes; a
  // TCP client stays while its character is online, whatever the credential.
  auto carol = client("10.5.5.5", 7, "cafe");
  ASSERT_FALSE(initializeChat(state, carol, 7));
  auto alice = client();
  ASSERT_FALSE(initializeChat(state, alice, 5));
  ASSERT_FALSE(chatWorldPresence(7, "Carol", "f00d", true).execute(state));
  // Alice gets the same new credential as Carol, but her client was not opened with one, so
  // nothing about it has become outdated.
  ASSERT_FALSE(chatWorldPresence(5, "Alice", "f00d", true).execute(state));
  EXPECT_TRUE(closed(carol));
  EXPECT_FALSE(closed(alice));
  EXPECT_EQ(state.clients.at(7), carol);  // until its connection ends and leaves

  // Offline: the client goes and the waiting lines with it.
  state.people[5].pending = {"old line"};
  ASSERT_FALSE(chatWorldPresence(5, "Alice", "", false).execute(state));
  EXPECT_TRUE(closed(alice));
  EXPECT_TRUE(state.people[5].pending.empty());
}

TEST_F(ChatState, SystemLinesGoOutAtOnceOrWaitForTheNextLogin) {
  // Lines for an unknown id are dropped without an error, and no person is created to hold them.
  ASSERT_FALSE(chatSystemMessages(99, {"to nobody"}).execute(state));
  EXPECT_FALSE(state.people.contains(99));

  ASSERT_FALSE(chatSystemMessages(5, {"first", "second"}).execute(state));
  auto alice = client();
  ASSERT_FALSE(initializeChat(state, alice, 5));
  const bytes afterLogin = written(alice);
  const bytes lines = stateCat({chatSystemPacket("first"), chatSystemPacket("second")});
  // Only the tail is compared: the waiting lines must come after the whole batch, in the order
  // they were given.
  EXPECT_EQ(bytes(afterLogin.end() - static_cast<std::ptrdiff_t>(lines.size()), afterLogin.end()), lines);

  ASSERT_FALSE(chatSystemMessages(5, {"now"}).execute(state));
  const bytes now = chatSystemPacket("now");
  // The size grows by exactly this one packet, so the earlier lines were not sent a second time.
  EXPECT_EQ(written(alice).size(), afterLogin.size() + now.size());

  // The command keeps its answer in itself, so it has to be executed before the field is read.
  chatConnectionQuery query(5);
  ASSERT_FALSE(query.execute(state));
  EXPECT_TRUE(query.connected);
  // Bob is online in the world but has no chat connection; the query asks about the connection.
  chatConnectionQuery nobody(6);
  ASSERT_FALSE(nobody.execute(state));
  EXPECT_FALSE(nobody.connected);
}

// Names are compared letter by letter after folding, so no letter may turn into two. The literal
// with the sharp s is split in two because the 'e' after \x9F would otherwise be read as one more
// hex digit.
TEST(ChatNames, SimpleCaseFoldingComparesNames) {
  const struct {
    std::string_view a, b;
    bool same;
  } rows[] = {
      {"Alice", "aLICE", true},
      {"\xC3\x84rger", "\xC3\xA4RGER", true},  // Ä and ä
      {"\xE2\x84\xAA", "k", true},             // the Kelvin sign folds to k
      {"\xCE\xA3", "\xCF\x82", true},          // capital sigma and final sigma
      {"stra\xC3\x9F"
       "e",
       "STRASSE", false},  // ß is no two letters under simple folding
      {"Alice", "Alic", false},
      {"", "", true},
      {"a\xFF", "A\xFF", true},  // a byte that is not UTF-8 compares as it is
      {"a\xFF", "a\xFE", false},
  };
  for (const auto& r : rows) EXPECT_EQ(sameChatName(r.a, r.b), r.same) << r.a << " / " << r.b;
}

// The client remembers its team, and each call returns only the packets for the difference, so the
// steps depend on their order. Team 0 means none: 0 to 7 is a join alone, 7 to 9 a leave and a
// join, 9 to 0 a leave alone, and staying on the same team gives nothing.
TEST(ChatTeamChannel, MovesAreToldAsLeaveThenJoin) {
  chatClient c;
  EXPECT_TRUE(moveChatTeam(c, 0).empty());
  EXPECT_EQ(moveChatTeam(c, 7), chatChannelJoinedPacket(teamChatChannel(7)));
  EXPECT_TRUE(moveChatTeam(c, 7).empty());
  EXPECT_EQ(moveChatTeam(c, 9),
            stateCat({chatChannelLeftPacket(teamChatChannel(7)), chatChannelJoinedPacket(teamChatChannel(9))}));
  EXPECT_EQ(moveChatTeam(c, 0), chatChannelLeftPacket(teamChatChannel(9)));
  EXPECT_EQ(c.teamID, 0u);
}

}  // namespace
}  // namespace qv
