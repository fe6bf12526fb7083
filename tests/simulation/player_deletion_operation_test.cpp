// A player's deletion as a world operation over real zone tasks and a real
// database: one zone's failed preparation leaves every zone and the database
// as they were and is the operation's answer; an unknown player is "player
// does not exist"; a team member leaves its team in the same transaction,
// which every zone and chat then show.
#include "simulation/player_deletion_operation.hpp"

#include "assets/embedded_fs.hpp"
#include "geometry/scene_geometry.hpp"
#include "chat/chat_runtime.hpp"
#include "chat/chat_state.hpp"
#include "simulation/world_directory.hpp"
#include "teams/team_directory.hpp"
#include "world/world_partition.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_fn.hpp"

#include "../database/world_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace qv {
namespace {

// Drives deletePlayerOperation against a stored world and live zone tasks, then reads back what
// the database, the zones and the routing table hold. Each test fills three places that must
// agree: rows through SetUp, zone characters through add, and missions or services placed directly
// in game. Then start turns the partition into a runtime, and from there a zone's state is read
// only through requests sent to that zone. TeamDeletionTest builds on the same fixture and adds a
// team, buddies and chat to what can change.
class PlayerDeletionOperationTest : public worldTest {
 public:
  void SetUp() override {
    worldTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would run with a database that was never opened.
    if (HasFatalFailure()) return;
    game.db = db;
    game.databaseWriter = world.writer;
    // The playfields here match the ones the tests pass to add: 7 and 9 share 4001, while 8 stands
    // in 70000, the world of the mission that 7 owns.
    ASSERT_FALSE(
        db->exec("INSERT INTO characters (id, name, playfield) VALUES (7, 'Ossel', 4001), (8, 'Brin', 70000),"
                 " (9, 'Cade', 4001)"));
    ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (7), (8), (9)"));
    ASSERT_FALSE(db->exec(
        "INSERT INTO missions (id, owner_id, booth_id, seed, difficulty, dimension_0, dimension_1, dimension_2,"
        " dimension_3, dimension_4, dimension_5, originator, description, playfield, entrance, position_x, position_y,"
        " position_z, objective_item, credits, reward_item, reward_quality, expires_at, world_id, layout)"
        " VALUES (500, 7, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, '', 4001, 1, 0, 0, 0, 0, 0, 0, 0, '2030-01-01 00:00:00+00:00',"
        " 70000, x'00')"));
  }
  // The runtime goes first, while the chat and team services its zones may call are still running,
  // and the base closes the database last. Each member is tested because a test may never have set
  // it, or may have failed before start.
  void TearDown() override {
    if (rt) rt->stop();
    rt.reset();
    if (game.chatService) game.chatService->stop();
    if (game.teamService) stopTeamDirectory(*game.teamService);
    worldTest::TearDown();
  }
  // Puts a character in memory only; its database row has to exist separately. The first character
  // of a playfield creates the zone, since parts[playfield] inserts a null entry that is then
  // filled through the reference. Adding 7 and 9 to 4001 therefore gives one zone holding both.
  std::shared_ptr<character> add(std::uint32_t id, std::uint32_t playfield) {
    auto& zone = parts[playfield];
    if (!zone) zone = newZone(game, 0, {}, 0, {});
    auto c = std::make_shared<character>();
    c->id = id;
    c->playfield = playfield;
    c->health = 50;
    zone->characters[id] = c;
    return c;
  }
  // Moves parts into the runtime, so every add and every service or mission set in game has to
  // come before this call.
  void start() {
    auto made = newWorldRuntime(game, std::move(parts), {});
    ASSERT_TRUE(made) << made.error();
    rt = *made;
  }
  // Joins the three row counts into one string, each ended by a semicolon, so that before and
  // after compare with a single equality.
  std::string rows() {
    std::string out;
    for (const char* table : {"characters", "players", "missions"}) {
      out += std::to_string(count(std::string("SELECT COUNT(*) FROM ") + table)) + ";";
    }
    return out;
  }

  server game;
  worldPartition parts;
  std::shared_ptr<worldRuntime> rt;
};

TEST_F(PlayerDeletionOperationTest, OneZoneFailingToPrepareLeavesEveryZoneAndTheDatabaseAsTheyWere) {
  add(7, 4001);
  auto debuffed = add(9, 4001);
  // The nano on 9 was cast by 7, so it gives 7's own zone something to lose besides 7. The check
  // further down expects it still there.
  debuffed->activeNanos.push_back(activeNano{.program = 300, .caster = 7});
  add(8, 70000);  // in 7's mission world, which has no scene to leave by
  auto mission = std::make_shared<acceptedMission>();
  mission->id = 500;
  mission->owner = 7;
  mission->world = 70000;
  game.missionExpiry.push_back(mission);
  start();
  // Taken after the start, so that only the attempted deletion lies between the two counts.
  const std::string before = rows();

  const error err = deletePlayerOperation(*rt, 7);
  EXPECT_EQ(err.message(), "the world has no scene geometry");
  EXPECT_EQ(rows(), before);
  // The zone that prepared before the failure applied nothing.
  auto zone = owner(*rt, 9);
  ASSERT_TRUE(zone) << zone.error();
  // The zone's characters belong to its running task, so the checks are sent there as a function
  // instead of being read from the test's thread. It captures by reference, which relies on the
  // request returning only after the function has run.
  ASSERT_FALSE(sendZoneRequest(**zone, std::make_shared<zoneFn>([&](server& z) {
    EXPECT_TRUE(z.characters.contains(7));
    EXPECT_EQ(z.characters.at(9)->activeNanos.size(), 1u);
    return error{};
  }),
                               true));
  EXPECT_TRUE(owner(*rt, 7)) << "the deleted player keeps its route";
}

TEST_F(PlayerDeletionOperationTest, TheRetiredMissionWorldsZoneStopsAndLeavesTheWorld) {
  // The geometry is what the previous test lacks: without it, 8 has no way out of the mission
  // world and the whole deletion is refused.
  auto shipped = readSceneGeometry(embeddedFiles().sub("assets"));
  ASSERT_TRUE(shipped) << shipped.error();
  game.geometry = *shipped;
  add(7, 4001);
  add(9, 4001);
  // 8 stands in 7's mission world, entered from 705: the deletion of 7
  // retires the mission and sends 8 out by the entrance.
  add(8, 70000);
  auto mission = std::make_shared<acceptedMission>();
  mission->id = 500;
  mission->owner = 7;
  mission->world = 70000;
  // The stored mission row says playfield 4001, but 8 is expected in 705 at the end, so the exit
  // is taken from this offer in memory and not from the row.
  mission->offer.definition.Playfield = 705;
  mission->offer.definition.Entrance = 3221226241;
  game.missionExpiry.push_back(mission);
  start();
  auto before = snapshot(*rt);
  ASSERT_TRUE(before) << before.error();
  ASSERT_TRUE(before->zones.contains(70000));
  // Holding the pointer keeps the zone object alive after it has left the table, so the test can
  // still watch it end and send it a late request.
  const std::shared_ptr<zoneRuntime> retired = before->zones.at(70000);

  ASSERT_FALSE(deletePlayerOperation(*rt, 7));
  auto moved = owner(*rt, 8);
  ASSERT_TRUE(moved) << moved.error();
  // The lookup can succeed and still carry a null zone, so the result and the pointer inside it
  // are checked separately.
  ASSERT_TRUE(*moved);
  EXPECT_NE(moved->get(), retired.get());
  // Stopped on a helper of the directory, just after the operation's answer.
  for (int i = 0; i < 5000 && !retired->done.closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The wait above gives up after 5000 sleeps of 1 ms, about five seconds, so a zone that never
  // ends fails here instead of hanging the test.
  ASSERT_TRUE(retired->done.closed()) << "the zone's task has ended";
  auto after = snapshot(*rt);
  ASSERT_TRUE(after) << after.error();
  std::set<std::uint32_t> zones;
  for (const auto& [playfield, zone] : after->zones) zones.insert(playfield);
  // The test added only 4001 and 70000. Zone 705 has joined them to receive 8, and 70000 is gone.
  EXPECT_EQ(zones, (std::set<std::uint32_t>{705, 4001})) << "the mission world's zone left the table";
  EXPECT_EQ(sendZoneRequest(*retired, std::make_shared<zoneFn>([](server&) { return error{}; }), true),
            closedConnection())
      << "a request still addressed to it is answered, not left waiting";

  // The next operation parks only the zones left, and still runs.
  ASSERT_FALSE(deletePlayerOperation(*rt, 9));
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id IN (7, 9)"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id = 8 AND playfield = 705"), 1);
  // Stopped here so that stopError can be read while the runtime still exists; TearDown then calls
  // stop a second time.
  rt->stop();
  EXPECT_FALSE(rt->stopError) << rt->stopError;
}

TEST_F(PlayerDeletionOperationTest, AnUnknownPlayerIsRefused) {
  add(7, 4001);
  start();
  EXPECT_EQ(deletePlayerOperation(*rt, 42), playerDoesNotExist());
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id = 7"), 1);
}

// A team of the given members (the first leads) stored as team 3 at
// revision 1 and given to their characters; 9 and 10 list 7 as a buddy. The
// world's start makes chat over these characters.
class TeamDeletionTest : public PlayerDeletionOperationTest {
 public:
  // Writes the same team twice, as rows and as one shared object, with the order of members giving
  // both the leader and the stored positions. The directory is left to the caller, so that a test
  // can make it disagree with the rest. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  teamRef form(const std::vector<std::uint32_t>& members) {
    auto team = std::make_shared<playerTeam>();
    team->id = 3;
    team->revision = 1;
    team->leader = members.front();
    team->members = members;
    EXPECT_FALSE(db->exec("INSERT INTO characters (id, name, playfield) VALUES (10, 'Dace', 4001)"));
    EXPECT_FALSE(db->exec("INSERT INTO players (id) VALUES (10)"));
    EXPECT_FALSE(db->exec("UPDATE world SET team_revision = 1 WHERE id = 1"));
    EXPECT_FALSE(db->exec("INSERT INTO teams (id, revision, leader_id) VALUES (3, 1, ?)", members.front()));
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_FALSE(db->exec("INSERT INTO team_members (player_id, team_id, position) VALUES (?, 3, ?)", members[i],
                            static_cast<std::int64_t>(i)));
    }
    EXPECT_FALSE(db->exec("INSERT INTO buddies (player_id, buddy_id, metadata) VALUES (9, 7, x'00'), (10, 7, x'00')"));
    // All three characters enter the zone whether or not they are members: for the team {9, 7},
    // player 10 stands there without a team.
    for (const std::uint32_t id : {7u, 9u, 10u}) {
      auto c = add(id, 4001);
      if (std::find(members.begin(), members.end(), id) != members.end()) {
        c->team = team;
        c->teamRevision = 1;
      }
    }
    return team;
  }
  // What chat holds: each person's team and buddy count.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::size_t>> chatPeople() {
    // Chat's state is reached by a command run through the service, which copies out what is
    // needed. The caller keeps its own pointer to the command so it can read the result after the
    // call.
    struct look final : chatCommand {
      std::map<std::uint32_t, std::pair<std::uint32_t, std::size_t>> seen;
      error execute(chatState& state) override {
        for (const auto& [id, p] : state.people) seen[id] = {p.team, p.buddies.size()};
        return {};
      }
    };
    auto l = std::make_shared<look>();
    EXPECT_FALSE(game.chatService->call(l));
    return l->seen;
  }
  // Each zone character's team leader (0: none) by id.
  std::map<std::uint32_t, std::uint32_t> zoneLeaders() {
    std::map<std::uint32_t, std::uint32_t> out;
    // Player 9 is never the one deleted in the team tests, so its route still leads to the zone
    // that all three share.
    auto zone = owner(*rt, 9);
    EXPECT_TRUE(zone);
    EXPECT_FALSE(sendZoneRequest(**zone, std::make_shared<zoneFn>([&](server& z) {
      for (const auto& [id, c] : z.characters) out[id] = c->team ? c->team->leader : 0;
      return error{};
    }),
                                 true));
    return out;
  }
};

// Members 7, 9 and 10 hold positions 0, 1 and 2, so with 7 gone the lead falls to 9. Both buddy
// rows pointed at 7, which leaves none.
TEST_F(TeamDeletionTest, ADeletedLeaderIsFollowedByTheFirstRemainingMemberEverywhere) {
  const teamRef team = form({7, 9, 10});
  game.teamService = newTeamDirectory(world.writer, {{3, team}});
  start();
  ASSERT_FALSE(deletePlayerOperation(*rt, 7));
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id = 7"), 0);
  EXPECT_EQ(count("SELECT leader_id FROM teams WHERE id = 3"), 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_members WHERE team_id = 3"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM buddies"), 0);
  EXPECT_EQ(zoneLeaders(), (std::map<std::uint32_t, std::uint32_t>{{9, 9}, {10, 9}}));
  EXPECT_EQ(chatPeople(), (std::map<std::uint32_t, std::pair<std::uint32_t, std::size_t>>{{9, {3, 0}}, {10, {3, 0}}}));
}

// The leader 9 survives here, yet one member does not make a team, so the team row, the last
// membership and the team held by zone and chat all go.
TEST_F(TeamDeletionTest, ATeamOfTwoIsDisbanded) {
  const teamRef team = form({9, 7});
  game.teamService = newTeamDirectory(world.writer, {{3, team}});
  start();
  ASSERT_FALSE(deletePlayerOperation(*rt, 7));
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_members"), 0);
  EXPECT_EQ(zoneLeaders(), (std::map<std::uint32_t, std::uint32_t>{{9, 0}, {10, 0}}));
  EXPECT_EQ(chatPeople(), (std::map<std::uint32_t, std::pair<std::uint32_t, std::size_t>>{{9, {0, 0}}, {10, {0, 0}}}));
}

// A failed commit: the database, every zone and chat stay as they were.
void expectNothingDeleted(TeamDeletionTest& t, const std::string& message) {
  const auto stored = [&t] {
    return t.rows() + std::to_string(t.count("SELECT COUNT(*) FROM buddies")) +
           std::to_string(t.count("SELECT COUNT(*) FROM team_members"));
  };
  const std::string before = stored();
  EXPECT_EQ(deletePlayerOperation(*t.rt, 7).message(), message);
  EXPECT_EQ(stored(), before);
  // Expects exactly the team {7, 9, 10} led by 7, so a caller has to form that one before starting
  // the world.
  EXPECT_EQ(t.zoneLeaders(), (std::map<std::uint32_t, std::uint32_t>{{7, 7}, {9, 7}, {10, 7}}));
  const auto people = t.chatPeople();
  EXPECT_EQ(people.size(), 3u);
  // Player 9 still belongs to team 3 and still has its one buddy, 7.
  EXPECT_EQ(people.at(9), (std::pair<std::uint32_t, std::size_t>{3, 1}));
}

TEST_F(TeamDeletionTest, ATeamChangedSinceThePlanWasReadFailsTheDeletion) {
  form({7, 9, 10});
  game.teamService = newTeamDirectory(world.writer, {});  // knows no team 3
  start();
  expectNothingDeleted(*this, "player 7 team changed during deletion");
}

TEST_F(TeamDeletionTest, AStoppedTeamDirectoryFailsTheDeletion) {
  const teamRef team = form({7, 9, 10});
  game.teamService = newTeamDirectory(world.writer, {{3, team}});
  // Stopped before the world starts, so the deletion meets a closed directory from the outset;
  // TearDown will stop it again.
  stopTeamDirectory(*game.teamService);
  start();
  expectNothingDeleted(*this, "team directory is closed");
}

}  // namespace
}  // namespace qv
