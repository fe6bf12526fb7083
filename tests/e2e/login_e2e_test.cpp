// The login port of the real executable: the seed, the character list (new
// default characters and proven credentials), the selection and its
// admission, framing errors, bans, and the stop.
#include "e2e/world_e2e.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>

namespace qv::testing {
namespace {

// Runs the real server in a fresh directory on picked ports and checks its login port from both
// sides: what a client receives on the wire, and what the console output, log file and SQLite file
// then hold. SetUp starts the process and opens the same database file in the test, so a test can
// change rows under the running server. A test that restarts the server first closes and resets
// `db`, waits for the old process to end, then replaces `server` and opens `db` again, because
// TearDown closes and stops whatever these two members hold at the end.
struct LoginE2E : ::testing::Test {
  tempDir dir;
  serverPorts ports = serverPorts::pick();
  std::unique_ptr<serverProcess> server;
  std::shared_ptr<database> db;

  void SetUp() override {
    std::vector<std::string> args = ports.args();
    args.push_back("-trace");
    server = std::make_unique<serverProcess>(dir.path() / "run", args);
    // The directory starts empty, so the wait comes before the open below: the tables the tests
    // read and write are the server's work.
    ASSERT_TRUE(server->waitListening()) << server->output();
    databaseOptions o;
    o.path = (dir.path() / "run" / "data" / "world.sqlite").string();
    auto opened = database::open(o);
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
  }
  // `db` may be null here, when SetUp failed early or a test stopped between its reset and the new
  // open. Some tests have already waited for the end themselves, so the signal and the wait must
  // also work on an ended process and give its status again.
  void TearDown() override {
    if (db) (void)db->close();
    server->sendSignal(SIGTERM);
    const auto ended = server->wait();
    ASSERT_TRUE(ended && ended->status) << server->output();
    EXPECT_EQ(*ended->status, 0) << server->output();
  }

  gameClient connect() { return testing::mustConnect(ports.login); }
  // The log lines of this port's failed conversations.
  std::vector<std::string> connectionLines() {
    std::vector<std::string> out;
    const std::string prefix = "Connection on port " + std::to_string(ports.login) + ": ";
    for (const auto& line : lines(server->output()))
      if (logMessage(line).rfind(prefix, 0) == 0) out.push_back(logMessage(line).substr(prefix.size()));
    return out;
  }
  // Sends `frame` and expects the server to end the conversation, logging `message`.
  void expectEnded(const packetBytes& frame, const std::string& message, std::vector<packetBytes> before = {}) {
    gameClient c = connect();
    // Each frame in `before` must get a non-empty reply first, which brings the conversation to
    // the wanted state, for example with a character already listed, before the offending frame
    // goes out.
    for (const auto& f : before) {
      ASSERT_FALSE(c.send(f));
      auto reply = c.readPacket();
      ASSERT_TRUE(reply && !reply->empty()) << message;
    }
    ASSERT_FALSE(c.send(frame));
    auto closed = c.closedByServer();
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_TRUE(*closed) << message;
    EXPECT_TRUE(server->waitForOutput("Connection on port " + std::to_string(ports.login) + ": " + message))
        << server->output();
  }

  void addPlayer(std::uint32_t id, const std::string& name, const std::string& password) {
    // Playfield 705 and level 12 differ from the 950 and 1 of a new default character, so a list
    // that shows them can only come from the stored row.
    worldE2E::storeCharacter(*db, id, name, password, {{"playfield", 705}, {"level", 12}});
  }
};

// The parts are std::string and not C strings, so NUL bytes inside them survive the joining. For
// the same reason a single NUL is passed as {'\0'}; the literal "\0" would become an empty string.
packetBytes bytesOf(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return packetBytes(s.begin(), s.end());
}

// The 16 bytes before the opcode, with the whole message length at offsets 6 and 7, high byte
// first: 53 gives 0x00 0x35. With the four opcode bytes the payload begins at offset 20.
const std::string header(std::uint16_t length) {
  return std::string{0, 1, 0, 1, 0, 1, static_cast<char>(length >> 8), static_cast<char>(length)} + be32(1) + be32(0);
}

TEST_F(LoginE2E, TheConversationAndItsFramingErrors) {
  std::vector<std::uint32_t> made;
  {
    gameClient c = connect();
    // Two seeds alike: 53 bytes of which 32 lower-case hex digits and a NUL.
    ASSERT_FALSE(c.send(loginRequest(0x22)));
    auto seed = c.readPacket();
    ASSERT_TRUE(seed && seed->size() == 53) << (seed ? "" : seed.error().message());
    // The digits cannot be predicted, so they are copied from the reply itself; this line checks
    // only what surrounds them (16 + 4 + 32 + 1 = 53 bytes) and the next one checks the digits.
    EXPECT_EQ(*seed, bytesOf({header(53), be32(0x24), std::string(seed->begin() + 20, seed->begin() + 52), {'\0'}}));
    EXPECT_TRUE(std::all_of(seed->begin() + 20, seed->begin() + 52,
                            [](std::uint8_t ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }));
    ASSERT_FALSE(c.send(loginRequest(0x22)));
    auto again = c.readPacket();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *seed);

    // Each list request of 20 bytes makes a new default character.
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(c.send(loginRequest(0x25)));
      auto reply = c.readPacket();
      ASSERT_TRUE(reply);
      auto list = decodeCharacterList(*reply);
      ASSERT_TRUE(list) << list.error().message();
      ASSERT_EQ(list->size(), 1u);
      const listedCharacter& ch = list->front();
      // The length field must grow with the name: "Local Explorer 7" has 16 characters, which
      // makes 24 + 56 + 16 = 96.
      EXPECT_EQ(getBE16(*reply, 6), 24 + 56 + ch.name.size());
      EXPECT_EQ(ch.name, "Local Explorer " + std::to_string(ch.id));
      EXPECT_EQ(ch.playfield, 950u);
      EXPECT_EQ(ch.level, 1u);
      made.push_back(ch.id);
    }
    ASSERT_EQ(made.size(), 2u);
    EXPECT_GT(made[1], made[0]);
    for (std::uint32_t id : made) {
      // The join counts a character only if its player row exists too, and the empty password hash
      // is what marks it as made without credentials.
      auto rows = db->queryValue<std::int64_t>(
          "SELECT count(*) FROM characters c JOIN players p ON p.id = c.id WHERE c.id = ? AND c.name = ? "
          "AND c.playfield = 950 AND length(c.password_hash) = 0",
          id, "Local Explorer " + std::to_string(id));
      ASSERT_TRUE(rows) << rows.error().message();
      EXPECT_EQ(rows->value_or(0), 1) << id;
    }
    auto last = db->queryValue<std::int64_t>("SELECT last_character_id FROM world WHERE id = 1");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->value_or(0), made[1]);

    // The selection of a listed character: 38 bytes (40 on the wire, the
    // padding checked to be zeros), the id as sent, loopback, the world port.
    ASSERT_FALSE(c.send(loginRequest(0x16, be32(made[0]))));
    // made[0] came in the first list and made[1] in the second, so the conversation must still
    // accept an id from an earlier list.
    auto selected = c.readPacket();
    ASSERT_TRUE(selected);
    const std::string port = {static_cast<char>(ports.world >> 8), static_cast<char>(ports.world & 0xFF)};
    // 16 header bytes, then opcode, id and address of 4 each, 2 for the port with its high byte
    // first, and 8 zeros: 38.
    EXPECT_EQ(*selected, bytesOf({header(38), be32(0x17), be32(made[0]), {127, 0, 0, 1}, port, std::string(8, '\0')}));
    // Closing after the selection is an orderly end.
    c.close();
  }

  // A length of 21 consumes 24 bytes: the seed request behind it is answered.
  {
    gameClient c = connect();
    // Both frames go out in one send. A reader that skipped only the declared 21 bytes would take
    // the three padding bytes for the start of the next header and never find the second request.
    packetBytes two = rawFrame(21, 0x22, "x", 24);
    const packetBytes next = loginRequest(0x22);
    two.insert(two.end(), next.begin(), next.end());
    ASSERT_FALSE(c.send(two));
    for (int i = 0; i < 2; ++i) {
      auto reply = c.readPacket();
      ASSERT_TRUE(reply && reply->size() == 53) << i;
    }
  }
  // The smallest valid length is 20, the header and the opcode; 19 is one below it. The next case
  // declares 23, which leaves three bytes where an id needs four.
  expectEnded(rawFrame(19, 0x22, "", 20), "invalid system packet length 19");
  expectEnded(rawFrame(23, 0x0F, std::string(3, '\0'), 24), "short character selection");
  // Listed on another connection, so unknown here; and one that does not exist.
  expectEnded(loginRequest(0x0F, be32(made[1])), "unknown selected user", {loginRequest(0x25)});
  expectEnded(loginRequest(0x0F, be32(777777)), "unknown selected user", {loginRequest(0x25)});
  expectEnded(loginRequest(0x99), "unimplemented login opcode 0x99");

  // One line for each of the five expectEnded calls above. Two of them expect the same text, so
  // only the count shows that both were logged.
  const std::vector<std::string> logged = connectionLines();
  EXPECT_EQ(logged.size(), 5u) << server->output();  // none for the orderly ends
  const std::string log = server->logFile();
  EXPECT_NE(log.find("C2S opcode=0x22 length=20"), std::string::npos);
  // The trace gives the declared length, 21, and not the 24 bytes consumed.
  EXPECT_NE(log.find("C2S opcode=0x22 length=21"), std::string::npos);
  EXPECT_NE(log.find("C2S opcode=0x16 length=24"), std::string::npos);
  EXPECT_EQ(server->output().find("C2S opcode"), std::string::npos);  // the trace stays off the console
}

TEST_F(LoginE2E, CredentialsListTheirPlayerAndNamesFollowTheFormsRule) {
  // The two sides of the limit: a name of 254 characters logs in below, while 255 is refused
  // although its row exists and the password is right.
  const std::string long254(254, 'n'), long255(255, 'n');
  addPlayer(500, "Wanderer", "correct horse");
  addPlayer(501, long254, "pw254");
  addPlayer(502, long255, "pw255");  // a stored name no valid form could hold

  for (const auto& [name, password, id] :
       {std::tuple{std::string("Wanderer"), "correct horse", 500u}, std::tuple{long254, "pw254", 501u}}) {
    gameClient c = connect();
    ASSERT_FALSE(c.send(loginRequest(0x25, credentials(name, password))));
    auto reply = c.readPacket();
    ASSERT_TRUE(reply && !reply->empty()) << name.size();
    auto list = decodeCharacterList(*reply);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().id, id);
    EXPECT_EQ(list->front().name, name);
    EXPECT_EQ(list->front().playfield, 705u);
    EXPECT_EQ(list->front().level, 12u);
    ASSERT_FALSE(c.send(loginRequest(0x0F, be32(id))));
    auto selected = c.readPacket();
    ASSERT_TRUE(selected && selected->size() == 38);
  }
  const std::string refused = "login credentials not accepted";
  // One wrong letter case at the end of the password, a name over the limit and an unknown name
  // with another player's password all end with the same message.
  expectEnded(loginRequest(0x25, credentials("Wanderer", "correct horsE")), refused);
  expectEnded(loginRequest(0x25, credentials(long255, "pw255")), refused);
  expectEnded(loginRequest(0x25, credentials("Nobody", "correct horse")), refused);
  // Nothing was made for the refused requests.
  auto count = db->queryValue<std::int64_t>("SELECT count(*) FROM players");
  ASSERT_TRUE(count);
  // The three players are those added above. A list request without credentials makes a character,
  // so a refused one that fell back to that would raise the count.
  EXPECT_EQ(count->value_or(0), 3);
  EXPECT_EQ(server->output().find("correct horse"), std::string::npos);
}

// Default characters whose players never joined the world are removed once
// the next start has its world running, and their ids are the next ones
// handed out.
TEST_F(LoginE2E, DefaultCharactersThatNeverJoinedGiveTheirIdsBackAtTheNextStart) {
  // Fatal assertions need a function returning void, so every failure comes back as 0 here; the
  // check that the three ids are non-zero and rising catches it.
  const auto makeDefault = [&]() -> std::uint32_t {
    gameClient c = connect();
    if (c.send(loginRequest(0x25))) return 0;
    auto reply = c.readPacket();
    if (!reply) return 0;
    auto list = decodeCharacterList(*reply);
    return list && list->size() == 1 ? list->front().id : 0;
  };
  std::vector<std::uint32_t> made;
  for (int i = 0; i < 3; ++i) made.push_back(makeDefault());
  ASSERT_TRUE(made[0] != 0 && made[1] > made[0] && made[2] > made[1]);
  (void)db->close();
  db.reset();
  server->sendSignal(SIGTERM);
  const auto ended = server->wait();
  ASSERT_TRUE(ended && ended->status && *ended->status == 0) << server->output();

  std::vector<std::string> args = ports.args();
  args.push_back("-trace");
  // The same ports and run directory are used again, so the old process must have ended before
  // this line: the new one is started before the assignment destroys the old object.
  server = std::make_unique<serverProcess>(dir.path() / "run", args);
  ASSERT_TRUE(server->waitListening()) << server->output();
  // Given back once the world runs, after the listening line.
  EXPECT_TRUE(server->waitForOutput("Gave back the ids of 3 characters without a password")) << server->output();
  databaseOptions o;
  o.path = (dir.path() / "run" / "data" / "world.sqlite").string();
  auto opened = database::open(o);
  ASSERT_TRUE(opened) << opened.error().message();
  db = *opened;
  auto left = db->queryValue<std::int64_t>("SELECT count(*) FROM characters WHERE id < 1000000");
  ASSERT_TRUE(left);
  // The fallback of -1 keeps a query without a row from passing as the expected 0.
  EXPECT_EQ(left->value_or(-1), 0);
  EXPECT_EQ(makeDefault(), made[0]);
  EXPECT_EQ(makeDefault(), made[1]);
}

// One stored presence 10^9 seconds ahead of the world's running time is
// not believed: the start names it, nobody is given back in that run
// however long absent, and the stop stores the world's own time, not 10^9.
TEST_F(LoginE2E, APresenceFarAheadRemovesNobodyAndIsNotStoredAsTheRunningTime) {
  std::vector<std::uint32_t> made;
  for (int i = 0; i < 2; ++i) {
    gameClient c = connect();
    ASSERT_FALSE(c.send(loginRequest(0x25)));
    auto reply = c.readPacket();
    ASSERT_TRUE(reply);
    auto list = decodeCharacterList(*reply);
    ASSERT_TRUE(list && list->size() == 1);
    made.push_back(list->front().id);
  }
  // The test above shows that characters who never joined are given back at the next start.
  // Without their rows in this table, the two here depend on their presence times instead.
  ASSERT_FALSE(db->exec("DELETE FROM unjoined_default_characters"));
  ASSERT_FALSE(db->exec("UPDATE world SET running_seconds = 100 * 86400 WHERE id = 1"));
  // With the world at 100 days (8640000 s), presence at 0 makes this player absent for all of
  // them. It is the one that would be lost if the other player's 10^9 were believed.
  ASSERT_FALSE(db->exec("UPDATE players SET present_at = 0 WHERE id = ?", made[0]));
  ASSERT_FALSE(db->exec("UPDATE players SET present_at = 1000000000 WHERE id = ?", made[1]));
  (void)db->close();
  db.reset();
  server->sendSignal(SIGTERM);
  auto ended = server->wait();
  ASSERT_TRUE(ended && ended->status && *ended->status == 0) << server->output();

  server = std::make_unique<serverProcess>(dir.path() / "run", ports.args());
  ASSERT_TRUE(server->waitListening()) << server->output();
  EXPECT_TRUE(server->waitForOutput(fmt::format("Player {} was present at 1000000000 s", made[1]))) << server->output();
  // The stop must wait for this line; if the server ended before it had decided, the survival of
  // made[0] would prove nothing.
  ASSERT_TRUE(server->waitForOutput("No ids of characters without a password are given back in this run"))
      << server->output();
  server->sendSignal(SIGTERM);
  ended = server->wait();
  ASSERT_TRUE(ended && ended->status && *ended->status == 0) << server->output();

  databaseOptions o;
  o.path = (dir.path() / "run" / "data" / "world.sqlite").string();
  auto opened = database::open(o);
  ASSERT_TRUE(opened) << opened.error().message();
  db = *opened;
  EXPECT_EQ(db->queryValue<std::int64_t>("SELECT count(*) FROM characters WHERE id = ?", made[0])->value_or(-1), 1);
  auto running = db->queryValue<std::int64_t>("SELECT running_seconds FROM world WHERE id = 1");
  ASSERT_TRUE(running);
  EXPECT_GE(running->value_or(0), 100 * 86400);
  // Between 8640000 and 8726400 s: the clock kept its stored value and gained less than a day,
  // where taking over the false presence would give at least 10^9.
  EXPECT_LT(running->value_or(0), 101 * 86400);
}

TEST_F(LoginE2E, ABannedAddressIsCutOffAtItsFirstPacket) {
  ASSERT_FALSE(db->exec("INSERT INTO ip_bans (ip) VALUES ('127.0.0.1')"));
  // 0x99 is no known opcode, yet it must log the ban and not "unimplemented login opcode", so the
  // ban is checked before the opcode is looked at.
  for (std::uint32_t opcode : {0x22u, 0x25u, 0x99u}) {
    gameClient c = connect();
    ASSERT_FALSE(c.send(loginRequest(opcode)));
    auto rest = c.readToEnd();
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_TRUE(rest->empty()) << opcode;
  }
  EXPECT_EQ(connectionLines(), std::vector<std::string>(3, "Game access is banned."));
  auto count = db->queryValue<std::int64_t>("SELECT count(*) FROM players");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->value_or(-1), 0);
}

TEST_F(LoginE2E, AStopClosesOpenConversationsWithoutALogLine) {
  gameClient c = connect();
  ASSERT_FALSE(c.send(loginRequest(0x22)));
  // Reading the seed proves that the server has taken up the conversation before the signal is
  // sent; otherwise the stop might meet no open conversation at all.
  ASSERT_TRUE(c.readPacket());
  server->sendSignal(SIGINT);
  auto closed = c.closedByServer();
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_TRUE(*closed);
  // The output is read only after the process has ended, so a late log line could not be missed.
  const auto ended = server->wait();
  ASSERT_TRUE(ended && ended->status);
  EXPECT_EQ(*ended->status, 0) << server->output();
  EXPECT_TRUE(connectionLines().empty()) << server->output();
}

}  // namespace
}  // namespace qv::testing
