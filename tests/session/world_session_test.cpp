// A world connection's join and leave on the zone: the checks, the first
// picture and its order, the takeover of an older connection, the player
// limit and the leave.
#include "session/world_session.hpp"

#include "../world/runtime_support.hpp"

#include "database/database_writer.hpp"
#include "database/world_fixture.hpp"
#include "net/client_output.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/environment_packets.hpp"
#include "protocol/message_packet.hpp"
#include "session/player_limit.hpp"
#include "support/scripted_conn.hpp"
#include "task/log.hpp"
#include "world/npc_state.hpp"
#include "world/world_runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <unistd.h>

namespace qv {
namespace {

using testing::scriptedConn;
using packets = std::vector<std::vector<std::uint8_t>>;

constexpr std::uint32_t field = 950;

std::uint32_t sessionTypeOf(const std::vector<std::uint8_t>& p) { return getU32(p, messageTypeOffset); }
std::uint32_t sessionAboutOf(const std::vector<std::uint8_t>& p) { return getU32(p, identityInstanceOffset); }

// Consecutive messages of one type about one id.
struct messageRun {
  std::uint32_t type = 0, about = 0;
  std::size_t count = 0;
  bool operator==(const messageRun&) const = default;
};
std::ostream& operator<<(std::ostream& os, const messageRun& r) {
  return os << fmt::format("{{0x{:08X}, {}, {}}}", r.type, r.about, r.count);
}

struct WorldSession : worldTest {
  std::unique_ptr<server> zone = std::make_unique<server>();
  std::map<std::shared_ptr<worldClient>, std::shared_ptr<scriptedConn>> conns;
  std::filesystem::path logDir;

  void SetUp() override {
    worldTest::SetUp();
    zone->db = db;
    logDir = dir / "logs";
    ASSERT_FALSE(openLogFile(logDir.string()));
  }
  void TearDown() override {
    // The log file lies below dir, and the zone shares the base fixture's database, so both are
    // let go before the base clears up.
    closeLogFile();
    zone.reset();
    worldTest::TearDown();
  }

  // Enters the character both in the zone and in the database. A join writes its time, address and
  // presence to the players row, so without that row there would be nothing to update. The
  // returned reference stays good while the zone holds the character.
  character& addCharacter(std::uint32_t id, float x = 50, float z = 50) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = "Player " + std::to_string(id);
    c->playfield = field;
    c->position = {x, 10, z};
    c->level = 1;
    c->profession = 1;
    zone->characters[id] = c;
    EXPECT_FALSE(db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, ?)", id, c->name, field));
    EXPECT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", id));
    return *c;
  }
  std::shared_ptr<worldClient> connection(const std::string& ip = "10.1.2.3") {
    auto conn = std::make_shared<scriptedConn>(std::vector<std::vector<std::uint8_t>>{}, ip);
    auto c = std::make_shared<worldClient>();
    c->conn = conn;
    c->remoteAddress = ip + ":40000";
    conns[c] = conn;
    return c;
  }
  // Returns everything written to the client since it was made, not only what is new. Tests
  // therefore note the size before a step and look at the messages from that index on.
  packets received(const std::shared_ptr<worldClient>& c) { return splitPackets(conns.at(c)->written()); }
  std::vector<std::string> logLines() {
    std::ifstream in(logDir / "server.log");
    std::vector<std::string> out;
    // Each line loses the 20 characters in front of its text, so a test can compare the text as a
    // whole; a line of 20 or fewer is kept as it is.
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
  }
};

TEST_F(WorldSession, RefusalsEndTheJoinWithTheirText) {
  addCharacter(1);
  character& browser = addCharacter(2);
  browser.browserTokenHash = "aa";
  zone->characters[1'000'001] = std::make_shared<character>();
  zone->characters[1'000'001]->npc = true;
  ASSERT_FALSE(db->exec("INSERT INTO player_bans (player_id) VALUES (1)"));

  // The presetID and the credential are set on the client before the join. With them the character
  // of a browser is compared by token: bb against the stored aa is refused. The last row uses the
  // banned player again but expects the closed connection's text, so a client that has gone is
  // found before the ban.
  struct row {
    const char* name;
    std::uint32_t player;
    std::uint32_t presetID;
    std::string credential;
    std::string want;
    bool left = false;  // the client closed its connection while the join waited
  };
  const row rows[] = {
      {"unknown", 7, 0, "", "unknown world character 7"},
      {"an NPC", 1'000'001, 0, "", "unknown world character 1000001"},
      {"a browser character over TCP", 2, 0, "", "browser character requires a browser credential"},
      {"another browser's credential", 2, 2, "bb", "browser credential was replaced"},
      {"a banned player", 1, 0, "", "Game access is banned."},
      {"a client that left", 1, 0, "", closedConnection().message(), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = connection();
    c->id = r.presetID;
    c->browserTokenHash = r.credential;
    if (r.left) c->peerGone = [] { return true; };
    const error err = joinWorldClient(*zone, c, r.player);
    EXPECT_EQ(err.message(), r.want);
    EXPECT_FALSE(c->ready);
    EXPECT_TRUE(zone->clients.empty());
    EXPECT_TRUE(received(c).empty());
  }
}

TEST_F(WorldSession, TheFirstPictureComesInOrderAndBothSidesSeeEachOther) {
  addCharacter(1, 50, 50);
  addCharacter(2, 50, 50 + 179);
  // Distances from player 1: player 2 is 179 away along z and player 3 is 181 along x, either side
  // of a limit at which players are seen on joining. Players 2 and 3 are about 255 apart.
  addCharacter(3, 50 + 181, 50);
  auto a = connection();
  auto far = connection();
  ASSERT_FALSE(joinWorldClient(*zone, a, 1));
  ASSERT_FALSE(joinWorldClient(*zone, far, 3));
  const std::size_t aBefore = received(a).size();

  auto b = connection();
  ASSERT_FALSE(joinWorldClient(*zone, b, 2));
  EXPECT_TRUE(b->ready);
  EXPECT_TRUE(b->loading);
  const packets picture = received(b);
  ASSERT_GE(picture.size(), 6u);
  EXPECT_EQ(sessionTypeOf(picture.front()), playfieldMessage);
  EXPECT_EQ(sessionTypeOf(picture[1]), characterMessage);
  EXPECT_EQ(sessionAboutOf(picture[1]), 2u);
  // The three stat messages come right before the game time message (no
  // fights, not a later-layout client).
  const std::size_t n = picture.size();
  // Counted from the end, since the number of messages before these depends on what the client
  // sees. The first body word of each is the stat: 1, 221 and 22.
  EXPECT_EQ(sessionTypeOf(picture[n - 4]), characterStatMessage);
  EXPECT_EQ(getU32(picture[n - 4], messageHeaderSize), 1u);
  EXPECT_EQ(getU32(picture[n - 3], messageHeaderSize), 221u);
  EXPECT_EQ(getU32(picture[n - 2], messageHeaderSize), 22u);
  const auto gameTime = gameTimePacket(2, 0);
  EXPECT_EQ(sessionTypeOf(picture.back()), sessionTypeOf(gameTime));
  for (const auto& p : picture) EXPECT_EQ(getU32(p, receiverOffset), 2u);

  // 179 units away is seen at once, 181 is not; the sides see each other.
  EXPECT_EQ(b->players, (std::set<std::uint32_t>{1}));
  EXPECT_TRUE(a->players.contains(2));
  EXPECT_FALSE(far->players.contains(2));
  // A is shown B's character message; the far player is not.
  const packets toA = received(a);
  ASSERT_GT(toA.size(), aBefore);
  EXPECT_EQ(sessionTypeOf(toA[aBefore]), characterMessage);
  EXPECT_EQ(sessionAboutOf(toA[aBefore]), 2u);
  for (const auto& p : received(far)) EXPECT_NE(sessionAboutOf(p), 2u);

  auto last = db->queryValue<std::string>("SELECT last_connected_at FROM players WHERE id = 2");
  ASSERT_TRUE(last && *last);
  EXPECT_NE(**last, "0001-01-01 00:00:00+00:00");
  auto ip = db->queryValue<std::string>("SELECT last_ip FROM players WHERE id = 2");
  ASSERT_TRUE(ip && *ip);
  EXPECT_EQ(**ip, "10.1.2.3");
}

// The whole first picture of a client that sees one player (whose own client
// has loaded) and one NPC, as runs of messages of one type about one id.
TEST_F(WorldSession, TheFirstPictureOfAClientThatSeesAPlayerAndAnNPC) {
  addCharacter(1, 50, 50).health = 100;
  addCharacter(2, 50, 100).health = 100;
  auto npc = std::make_shared<character>();
  npc->id = 1'000'001;
  npc->npc = true;
  npc->name = "Sentry";
  npc->playfield = field;
  npc->position = {60, 10, 60};
  npc->rotation = {0, 0, 0, 1};
  npc->level = 5;
  npc->health = 100;
  zone->characters[npc->id] = npc;
  zone->npcCells[npcCellOf(field, npc->position)][npc->id] = npc;
  auto a = connection();
  ASSERT_FALSE(joinWorldClient(*zone, a, 1));
  a->loading = false;

  auto b = connection();
  ASSERT_FALSE(joinWorldClient(*zone, b, 2));
  std::vector<messageRun> got;
  for (const auto& p : received(b)) {
    // Only neighbours with both the same type and the same id are joined, so a message that comes
    // in between splits a run and the comparison notices the change of order.
    if (!got.empty() && got.back().type == sessionTypeOf(p) && got.back().about == sessionAboutOf(p)) {
      ++got.back().count;
    } else {
      got.push_back({sessionTypeOf(p), sessionAboutOf(p), 1});
    }
  }
  constexpr std::uint32_t title = 0x734E5A7B, fullCharacter = 0x29304349;
  // The order is the point here: the playfield, the player itself, the others in view, and only
  // then the player's own full data, stats and the time. The NPC has just its character message,
  // with no title or stats.
  const std::vector<messageRun> want{
      {playfieldMessage, field, 1},
      {characterMessage, 2, 1},
      {title, 2, 1},
      // The player's snapshot: 14 combat stats and 2 movement mass stats.
      {characterMessage, 1, 1},
      {title, 1, 1},
      {characterStatMessage, 1, 16},
      {characterReadyMessage, 1, 1},
      {characterMessage, npc->id, 1},
      {fullCharacter, 2, 1},
      {characterStatMessage, 2, 3},
      {sessionTypeOf(gameTimePacket(2, 0)), 2, 1},
  };
  EXPECT_EQ(got, want);
}

TEST_F(WorldSession, ASecondConnectionTakesOverAndTheOthersSeeTheCharacterAgain) {
  addCharacter(1, 50, 50);
  addCharacter(2, 50, 53);
  auto a = connection();
  auto first = connection();
  ASSERT_FALSE(joinWorldClient(*zone, a, 1));
  ASSERT_FALSE(joinWorldClient(*zone, first, 2));
  const std::size_t aBefore = received(a).size();

  auto second = connection();
  ASSERT_FALSE(joinWorldClient(*zone, second, 2));
  EXPECT_FALSE(first->ready);
  EXPECT_TRUE(conns.at(first)->closed());
  EXPECT_EQ(zone->clients.at(2), second);
  const packets toA = received(a);
  ASSERT_GE(toA.size(), aBefore + 2);  // then B's title
  // Player 1 still shows the character of the old connection, so it gets a removal first and the
  // character anew after it.
  EXPECT_EQ(sessionTypeOf(toA[aBefore]), removalMessage);
  EXPECT_EQ(sessionTypeOf(toA[aBefore + 1]), characterMessage);
  EXPECT_EQ(sessionAboutOf(toA[aBefore + 1]), 2u);

  // The old connection's own leave changes nothing but its limit entry.
  leaveWorldClient(*zone, first);
  // The leave has to compare the connection and not just the id, since both stand for character 2;
  // otherwise it would take the new connection out of the zone.
  EXPECT_EQ(zone->clients.at(2), second);
  EXPECT_EQ(received(a).size(), toA.size());
}

TEST_F(WorldSession, ThePlayerLimitCountsCharactersAndTheLeaveReleasesIt) {
  // One place for two characters. The second connection of character 1 is let in while the place
  // is taken, because it is the same character; character 2 is refused.
  zone->playerLimit = std::make_shared<playerLimit>(1);
  addCharacter(1);
  addCharacter(2);
  auto a = connection();
  auto again = connection();
  auto other = connection();
  ASSERT_FALSE(joinWorldClient(*zone, a, 1));
  EXPECT_EQ(joinWorldClient(*zone, other, 2), serverFull());
  EXPECT_EQ(serverFull().message(), "Server full. Please try again later.");
  ASSERT_FALSE(joinWorldClient(*zone, again, 1));
  // The refused connection's leave releases nothing it did not hold.
  leaveWorldClient(*zone, other);
  leaveWorldClient(*zone, a);
  leaveWorldClient(*zone, again);
  EXPECT_TRUE(zone->playerLimit->clients.empty());
  auto late = connection();
  EXPECT_FALSE(joinWorldClient(*zone, late, 2));
}

TEST_F(WorldSession, TheLeaveTellsTheOthersCountsTimeAndLogs) {
  // The world has run 1,000 s before this start. The clock outlives the zone.
  static manualClock clock;
  zone->clock = &clock;
  // Running time is the stored seconds plus the time since this start: the 60 seconds added before
  // player 2 joins give 1000 + 60 = 1060.
  zone->runningTime = worldRunningTime{.storedSeconds = 1000, .since = clock.now()};
  addCharacter(1, 50, 50);
  character& leaver = addCharacter(2, 50, 53);
  auto a = connection();
  auto b = connection("10.9.8.7");
  ASSERT_FALSE(joinWorldClient(*zone, a, 1));
  clock.advance(std::chrono::seconds(60));
  ASSERT_FALSE(joinWorldClient(*zone, b, 2));
  ASSERT_NE(leaver.connectedAt, wallTime{});
  // The join stored its presence on the world's running time.
  EXPECT_EQ(count("SELECT present_at FROM players WHERE id = 2"), 1060);
  EXPECT_EQ(leaver.savedPresentAt, 1060);
  // Moves the start of the connection 2.7 seconds back, so the leave has something to count
  // without any waiting. The check asks for at least 2 whole seconds and leaves room for the time
  // the test itself takes.
  leaver.connectedAt -= std::chrono::milliseconds(2700);
  const std::size_t aBefore = received(a).size();

  // A day is 86,400 seconds, so the presence ends at 1060 + 86,400 = 87,460.
  clock.advance(std::chrono::hours(24));
  leaveWorldClient(*zone, b);
  // Present until it left: stored with its next save.
  EXPECT_EQ(leaver.presentAt, 1060 + 86400);
  EXPECT_FALSE(b->ready);
  EXPECT_FALSE(zone->clients.contains(2));
  EXPECT_FALSE(a->players.contains(2));
  EXPECT_EQ(leaver.connectedAt, wallTime{});
  EXPECT_GE(leaver.connectedSeconds, 2);
  const packets toA = received(a);
  ASSERT_EQ(toA.size(), aBefore + 1);
  EXPECT_EQ(sessionTypeOf(toA.back()), removalMessage);
  EXPECT_EQ(sessionAboutOf(toA.back()), 2u);

  // A second leave changes nothing.
  leaveWorldClient(*zone, b);
  EXPECT_EQ(received(a).size(), aBefore + 1);
  const auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Player connected: \"Player 2\" (character 2) from 10.9.8.7:40000"),
            lines.end());
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "Player disconnected: \"Player 2\" (character 2) from 10.9.8.7:40000"), 1);
}

TEST_F(WorldSession, PausedNanosResumeFromTheJoin) {
  character& c = addCharacter(1);
  // A paused nano has no expiry set, only the time that remains and the delay to its next tick.
  // The join turns both into times counted from one moment, so nextTick - expiresAt is exactly 5 -
  // 30 = -25 seconds.
  activeNano paused;
  paused.program = 123;
  paused.remaining = std::chrono::seconds(30);
  paused.ticksLeft = 2;
  paused.tickDelay = std::chrono::seconds(5);
  // The copy keeps remaining and tickDelay, so the join must not go by those: with an expiry
  // already set, the nano has to come out unchanged.
  activeNano running = paused;
  running.expiresAt = wallTime{} + std::chrono::hours(1);
  running.ticksLeft = 0;
  c.activeNanos = {paused, running};
  // The exact moment of the join isn't known here, so clock readings before and after it bound the
  // expiry.
  const wallTime before = zone->clock->wallNow();
  ASSERT_FALSE(joinWorldClient(*zone, connection(), 1));
  const wallTime after = zone->clock->wallNow();
  const activeNano& resumed = c.activeNanos[0];
  EXPECT_GE(resumed.expiresAt, before + paused.remaining);
  EXPECT_LE(resumed.expiresAt, after + paused.remaining);
  EXPECT_EQ(resumed.nextTick - resumed.expiresAt, paused.tickDelay - paused.remaining);
  EXPECT_EQ(c.activeNanos[1], running);
}

// With a writer on the connection, the zone does not wait for the join's
// records: the picture waits in the client's output until they are stored,
// and a refused write drops it and ends the connection.
TEST_F(WorldSession, ThePictureWaitsForTheJoinRecordsWithoutHoldingTheZone) {
  addCharacter(1);
  zone->databaseWriter = world.writer;
  struct row {
    const char* name;
    bool refused;
  };
  // The refused case has to come last: its trigger stays in the database and would stop the later
  // joins as well.
  for (const row r : {row{"stored", false}, row{"refused", true}}) {
    SCOPED_TRACE(r.name);
    if (r.refused) {
      ASSERT_FALSE(
          db->exec("CREATE TRIGGER refuse_joins BEFORE UPDATE ON players "
                   "BEGIN SELECT RAISE(ABORT, 'joins refused'); END"));
    }
    // A write ahead of the join's holds the writer until the join returned.
    std::promise<void> entered, open;
    // A shared_future can be copied into the write, and entered is only referred to, so the write
    // must be over before this turn of the loop ends; the get() on aheadDone sees to that.
    auto opened = open.get_future().share();
    auto ahead = std::make_shared<databaseWriteFn>([&entered, opened](transaction&) {
      entered.set_value();
      // Only a guard against a join that waits for the records.
      opened.wait_for(std::chrono::seconds(20));
      return error{};
    });
    const reply<error> aheadDone = world.writer.submit(ahead);
    entered.get_future().wait();

    auto c = connection();
    // With a writer attached, the output keeps its messages for takeBatch, so the test can act as
    // that writer and see when the picture is let through.
    ASSERT_TRUE(c->output->attachWriter());
    // The join succeeds in the refused case as well, because the fate of its records is not known
    // when it returns.
    ASSERT_FALSE(joinWorldClient(*zone, c, 1));
    std::vector<std::uint8_t> batch;
    EXPECT_EQ(c->output->takeBatch(batch), clientOutput::next::idle);  // nothing before the records

    open.set_value();
    EXPECT_FALSE(aheadDone.get());
    // Answered in order: once a later write is, the join's has been.
    EXPECT_FALSE(world.writer.commit(std::make_shared<databaseWriteFn>([](transaction&) { return error{}; })));
    if (r.refused) {
      EXPECT_EQ(c->output->takeBatch(batch), clientOutput::next::end);
    } else {
      ASSERT_EQ(c->output->takeBatch(batch), clientOutput::next::batch);
      const packets picture = splitPackets(batch);
      ASSERT_FALSE(picture.empty());
      EXPECT_EQ(sessionTypeOf(picture.front()), playfieldMessage);
      EXPECT_EQ(getU32(picture.front(), receiverOffset), 1u);
    }
    // Nothing goes straight to the connection: in both cases messages leave only through the
    // batches taken above.
    EXPECT_TRUE(received(c).empty());
    leaveWorldClient(*zone, c);
  }
  const std::vector<std::string> lines = logLines();
  // The join itself had returned without an error, so the log is where the refused write shows,
  // with the database's own text in the line.
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.starts_with("Join of character 1 not stored: ") && l.find("joins refused") != std::string::npos;
  }));
}

}  // namespace
}  // namespace qv
