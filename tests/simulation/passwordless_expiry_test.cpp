// Ids given back while the world runs, over real zone tasks, chat and a real
// database: who goes and who stays (online, selected on the login port, a
// password, recent, a default character made in this run), who is found
// staying only once the zones are parked, a team member leaving its team,
// what the zones, the routes and chat forget, a removed owner's mission world
// emptied by its entrance, the reclaim under pressure, oldest first and never
// one absent less than a day, one failing alone tried once a run, the batch
// sizes the parks allow and the running time stored during a long pass.
#include "simulation/passwordless_expiry.hpp"

#include "assets/embedded_fs.hpp"
#include "chat/chat_runtime.hpp"
#include "chat/chat_state.hpp"
#include "geometry/scene_geometry.hpp"
#include "simulation/world_directory.hpp"
#include "teams/team_directory.hpp"
#include "world/world_partition.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_fn.hpp"

#include "../database/world_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace qv {
namespace {

constexpr std::int64_t day = 86400;
constexpr std::int64_t now = 100 * day;  // the world's running time in these tests

class PasswordlessExpiryTest : public worldTest {
 public:
  void SetUp() override {
    worldTest::SetUp();
    if (HasFatalFailure()) return;
    game.db = db;
    game.databaseWriter = world.writer;
    ASSERT_FALSE(db->exec("UPDATE world SET running_seconds = ? WHERE id = 1", now));
  }
  void TearDown() override {
    if (rt) rt->stop();
    rt.reset();
    if (game.chatService) game.chatService->stop();
    if (game.teamService) stopTeamDirectory(*game.teamService);
    worldTest::TearDown();
  }
  // A stored player in the zone of `playfield`, last present `presentAt`.
  std::shared_ptr<character> add(std::uint32_t id, std::uint32_t playfield, std::int64_t presentAt,
                                 bool password = false) {
    EXPECT_FALSE(db->exec("INSERT INTO characters (id, name, playfield, password_hash) VALUES (?, ?, ?, ?)", id,
                          "P" + std::to_string(id), playfield, password ? blob{1} : blob{}));
    EXPECT_FALSE(db->exec("INSERT INTO players (id, present_at) VALUES (?, ?)", id, presentAt));
    auto& zone = parts[playfield];
    if (!zone) zone = newZone(game, 0, {}, 0, {});
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = "P" + std::to_string(id);
    c->playfield = playfield;
    c->health = 50;
    zone->characters[id] = c;
    return c;
  }
  // Team `id` of `members` (the first leads), stored and known to the
  // directory of teams that start() makes.
  void team(std::uint32_t id, const std::vector<std::uint32_t>& members) {
    auto t = std::make_shared<playerTeam>();
    t->id = id;
    t->revision = 1;
    t->leader = members.front();
    t->members = members;
    EXPECT_FALSE(db->exec("UPDATE world SET team_revision = 1 WHERE id = 1"));
    EXPECT_FALSE(db->exec("INSERT INTO teams (id, revision, leader_id) VALUES (?, 1, ?)", id, members.front()));
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_FALSE(db->exec("INSERT INTO team_members (player_id, team_id, position) VALUES (?, ?, ?)", members[i], id,
                            static_cast<std::int64_t>(i)));
      for (auto& [playfield, zone] : parts) {
        if (const auto c = zone->characters.find(members[i]); c != zone->characters.end()) {
          c->second->team = t;
          c->second->teamRevision = 1;
        }
      }
    }
    teams[id] = t;
  }
  void start() {
    if (!teams.empty()) game.teamService = newTeamDirectory(world.writer, teams);
    auto made = newWorldRuntime(game, std::move(parts), {});
    ASSERT_TRUE(made) << made.error();
    rt = *made;
  }
  std::string ids(const std::string& sql) {
    std::string out;
    EXPECT_FALSE(db->forEach(sql, [&](const statement& r) {
      std::int64_t id = 0;
      if (error err = r.scan(id)) return err;
      out += std::to_string(id) + " ";
      return error();
    }));
    return out;
  }
  // The ids each zone still holds a character of, and chat a person of.
  std::string zoneCharacters() {
    std::set<std::uint32_t> seen;
    auto zones = snapshot(*rt);
    EXPECT_TRUE(zones) << zones.error();
    for (const auto& [playfield, zone] : zones->zones) {
      EXPECT_FALSE(sendZoneRequest(*zone, std::make_shared<zoneFn>([&](server& z) {
        for (const auto& [id, c] : z.characters) seen.insert(id);
        return error{};
      }),
                                   true));
    }
    std::string out;
    for (const std::uint32_t id : seen) out += std::to_string(id) + " ";
    return out;
  }
  std::string chatPeople() {
    struct look final : chatCommand {
      std::string seen;
      error execute(chatState& state) override {
        for (const auto& [id, p] : state.people) {
          seen += std::to_string(id) + ":" + std::to_string(p.buddies.size()) + " ";
        }
        return {};
      }
    };
    auto l = std::make_shared<look>();
    EXPECT_FALSE(game.chatService->call(l));
    return l->seen;
  }

  manualClock clk;  // for the tests that drive time
  server game;
  worldPartition parts;
  std::map<std::uint32_t, teamRef> teams;
  std::shared_ptr<worldRuntime> rt;
};

TEST_F(PasswordlessExpiryTest, OnlyOfflineCharactersWithoutAPasswordNobodyIsJoiningGo) {
  struct row {
    std::uint32_t id;
    const char* who;
    std::int64_t presentAt;
    bool password = false;
    bool online = false;
    bool admitted = false;
    bool unjoined = false;
    bool team = false;
    bool gone = false;
  };
  const std::vector<row> rows = {
      {7, "absent 40 days", now - 40 * day, false, false, false, false, false, true},
      {8, "absent 40 days, online", now - 40 * day, false, true},
      {9, "absent 40 days, selected on the login port", now - 40 * day, false, false, true},
      {10, "absent 40 days, with a password", now - 40 * day, true},
      {11, "absent 29 days", now - 29 * day},
      {12, "absent 40 days, in a team", now - 40 * day, false, false, false, false, true, true},
      {13, "a default character that never joined, made in an earlier run", now - day, false, false, false, true, false,
       true},
      {14, "a default character made in this run", now - 60, false, false, false, true},
  };
  game.loginAdmissions = std::make_shared<loginAdmissions>();
  for (const row& r : rows) {
    add(r.id, 4001, r.presentAt, r.password);
    if (r.online) parts[4001]->clients[r.id] = std::make_shared<worldClient>();
    if (r.admitted) game.loginAdmissions->record(r.id, "10.0.0.1");
    if (r.unjoined) {
      ASSERT_FALSE(db->exec("INSERT INTO unjoined_default_characters (id) VALUES (?)", r.id));
    }
    if (r.id == 13) {
      ASSERT_FALSE(markEarlierRunsUnjoined(*db));
    }
    if (r.team) team(1, {r.id});
  }
  // 11 lists 7 as a buddy; 7 holds an item.
  ASSERT_FALSE(db->exec("INSERT INTO buddies (player_id, buddy_id, metadata) VALUES (11, 7, x'00'), (7, 11, x'00')"));
  ASSERT_FALSE(db->exec("INSERT INTO items (id, type, template, quality, count) VALUES (501, 0, 1, 1, 1)"));
  ASSERT_FALSE(db->exec("INSERT INTO item_locations (item_id, player_id, slot) VALUES (501, 7, 64)"));
  start();

  auto pass = passwordlessPass(*rt, *db, now, true, passwordlessRules{.batch = 3});
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(pass->expired, 3u);
  std::string gone, kept;
  for (const row& r : rows) {
    SCOPED_TRACE(r.who);
    (r.gone ? gone : kept) += std::to_string(r.id) + " ";
    EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id = " + std::to_string(r.id)), r.gone ? 0 : 1);
    EXPECT_EQ(static_cast<bool>(owner(*rt, r.id)), !r.gone) << "the route";
  }
  EXPECT_EQ(ids("SELECT id FROM free_player_ids ORDER BY id"), gone);
  EXPECT_EQ(zoneCharacters(), kept);
  EXPECT_EQ(chatPeople(), "8:0 9:0 10:0 11:0 14:0 ");
  EXPECT_EQ(count("SELECT count(*) FROM teams"), 0) << "12's team of one went with it";
  EXPECT_EQ(count("SELECT count(*) FROM items"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM buddies"), 0);

  // The one online goes once it has left.
  ASSERT_FALSE(sendZoneRequest(**owner(*rt, 8), std::make_shared<zoneFn>([](server& z) {
    z.clients.erase(8);
    return error{};
  }),
                               true));
  pass = passwordlessPass(*rt, *db, now, true);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(pass->expired, 1u) << "8 left; 9 is still on its way in";
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id IN (8, 9)"), 1);
}

TEST_F(PasswordlessExpiryTest, ARemovedOwnersMissionWorldSendsThoseInsideOutByItsEntrance) {
  auto shipped = readSceneGeometry(embeddedFiles().sub("assets"));
  ASSERT_TRUE(shipped) << shipped.error();
  game.geometry = *shipped;
  add(7, 4001, now - 40 * day);
  add(9, 4001, now);
  add(8, 70000, now, true);  // in 7's mission world, entered from 705
  ASSERT_FALSE(db->exec(
      "INSERT INTO missions (id, owner_id, booth_id, seed, difficulty, dimension_0, dimension_1, dimension_2,"
      " dimension_3, dimension_4, dimension_5, originator, description, playfield, entrance, position_x, position_y,"
      " position_z, objective_item, credits, reward_item, reward_quality, expires_at, world_id, layout)"
      " VALUES (500, 7, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, '', 705, 3221226241, 0, 0, 0, 0, 0, 0, 0,"
      " '2030-01-01 00:00:00+00:00', 70000, x'00')"));
  auto mission = std::make_shared<acceptedMission>();
  mission->id = 500;
  mission->owner = 7;
  mission->world = 70000;
  mission->offer.definition.Playfield = 705;
  mission->offer.definition.Entrance = 3221226241;
  game.missionExpiry.push_back(mission);
  start();

  auto pass = passwordlessPass(*rt, *db, now, true);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(pass->expired, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM missions"), 0);
  EXPECT_EQ(count("SELECT playfield FROM characters WHERE id = 8"), 705);
  auto moved = owner(*rt, 8);
  ASSERT_TRUE(moved) << moved.error();
  std::uint32_t playfield = 0;
  ASSERT_FALSE(sendZoneRequest(**moved, std::make_shared<zoneFn>([&](server& z) {
    playfield = z.characters.at(8)->playfield;
    return error{};
  }),
                               true));
  EXPECT_EQ(playfield, 705u);
  rt->stop();
  EXPECT_FALSE(rt->stopError) << rt->stopError;
}

// Ids 1-15 may go to characters without a password (20, 5 kept for named
// ones), all taken. Under a reserve of 3 the three longest absent go, the
// team member among them leaving its team; under one of 7 the rest absent a
// day or more, never the one absent 12 hours, nor one with a password,
// however long absent.
TEST_F(PasswordlessExpiryTest, UnderPressureTheLongestAbsentGoFirstButNeverWithinADay) {
  ASSERT_FALSE(db->exec("UPDATE world SET last_character_id = 15 WHERE id = 1"));
  add(1, 4001, now - 10 * day);
  add(2, 4001, now - 9 * day);
  add(3, 4001, now - 8 * day);
  add(4, 4001, now - 2 * day);
  add(5, 4001, now - day);
  add(6, 4001, now - day / 2);
  add(7, 4001, now - 20 * day, true);
  add(8, 4001, now - 20 * day);
  team(1, {8});
  start();

  struct step {
    std::int64_t reserve;
    std::size_t reclaimed;
    const char* left;
    bool under;
  };
  for (const step& s : {step{3, 3, "3 4 5 6 7 ", false}, step{7, 3, "6 7 ", true}, step{1, 0, "6 7 ", false}}) {
    SCOPED_TRACE(s.reserve);
    const passwordlessRules rules{.batch = 2, .idLimit = 20, .namedReserve = 5, .reserve = s.reserve};
    auto pass = passwordlessPass(*rt, *db, now, false, rules);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(pass->reclaimed, s.reclaimed);
    EXPECT_EQ(pass->underReserve, s.under);
    EXPECT_EQ(ids("SELECT id FROM characters ORDER BY id"), s.left);
  }
}

// What happens between a batch's list and its world operation counts: the
// set is chosen again once the zones are parked.
TEST_F(PasswordlessExpiryTest, WhoMayNoLongerGoIsFoundOnceTheZonesAreParked) {
  struct row {
    std::uint32_t id;
    const char* meanwhile;
    bool gone = false;
  };
  const std::vector<row> rows = {
      {20, "nothing", true},
      {21, "its browser account got a password (the visitor was kept)"},
      {22, "it joined and left, its presence stored"},
      {23, "it joined and left, its presence not stored yet"},
      {24, "its browser launched it a moment ago"},
  };
  for (const row& r : rows) add(r.id, 4001, now - 40 * day);
  start();
  auto listed = absentPasswordlessPlayers(*db, now - passwordlessPlayerLifetimeSeconds, 10);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), rows.size());

  ASSERT_FALSE(db->exec("UPDATE characters SET password_hash = x'01' WHERE id = 21"));
  ASSERT_FALSE(db->exec("UPDATE players SET present_at = ? WHERE id = 22", now));
  ASSERT_FALSE(sendZoneRequest(**owner(*rt, 23), std::make_shared<zoneFn>([](server& z) {
    z.characters.at(23)->presentAt = now;
    return error{};
  }),
                               true));
  game.browserLaunches->record(24, "10.0.0.2:4000");

  auto done = removePasswordlessPlayersOperation(
      *rt, {.ids = *listed, .lastPresent = now - passwordlessPlayerLifetimeSeconds, .unjoined = true});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->removed, 1u);
  std::set<std::uint32_t> kept(done->kept.begin(), done->kept.end());
  for (const row& r : rows) {
    SCOPED_TRACE(r.meanwhile);
    EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id = " + std::to_string(r.id)), r.gone ? 0 : 1);
    EXPECT_EQ(kept.contains(r.id), !r.gone);
  }
}

// Busy ids in several zones (online in two, a presence not stored yet in a
// third) are all found in the one park that finds the first: the batch
// parks the world twice, once to find them and once to give back the rest.
TEST_F(PasswordlessExpiryTest, TheBusyOfEveryZoneAreFoundInOnePark) {
  for (const auto& [id, playfield] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {30, 4001}, {31, 4002}, {32, 4003}, {33, 4001}, {34, 4002}}) {
    add(id, playfield, now - 40 * day);
  }
  parts[4001]->clients[30] = std::make_shared<worldClient>();
  parts[4002]->clients[31] = std::make_shared<worldClient>();
  parts[4003]->characters.at(32)->presentAt = now;
  start();
  auto done = removePasswordlessPlayersOperation(
      *rt, {.ids = {30, 31, 32, 33, 34}, .lastPresent = now - passwordlessPlayerLifetimeSeconds, .unjoined = true});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->removed, 2u);
  EXPECT_EQ(std::set<std::uint32_t>(done->kept.begin(), done->kept.end()), (std::set<std::uint32_t>{30, 31, 32}));
  EXPECT_EQ(done->parks, 2u);
  EXPECT_EQ(ids("SELECT id FROM characters ORDER BY id"), "30 31 32 ");
}

// A failure of the whole system (here the database refusing every removal,
// as a full disk would) ends the pass and shuts nobody out of the run: once
// the cause is gone, the next pass gives every id back.
TEST_F(PasswordlessExpiryTest, AFailureOfTheWholeSystemEndsThePassAndShutsNobodyOut) {
  add(7, 4001, now - 50 * day);
  add(8, 4001, now - 40 * day);
  start();
  ASSERT_FALSE(
      db->exec("CREATE TRIGGER full_disk BEFORE DELETE ON characters BEGIN SELECT RAISE(ABORT, 'database or disk is "
               "full'); END"));
  passwordlessRun run;
  auto first = passwordlessPass(*rt, *db, now, true, passwordlessRules{}, &run);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("database or disk is full"), std::string::npos) << first.error();
  EXPECT_TRUE(run.failing.empty());
  EXPECT_EQ(count("SELECT count(*) FROM characters"), 2);
  ASSERT_FALSE(db->exec("DROP TRIGGER full_disk"));
  auto second = passwordlessPass(*rt, *db, now, true, passwordlessRules{}, &run);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->expired, 2u);
  EXPECT_EQ(count("SELECT count(*) FROM characters"), 0);
}

// Named characters never give their ids back: a pass says so once when the
// ids they can still take would not last namedIDWarningDays at their
// ceiling, and again only after they were enough once more.
TEST_F(PasswordlessExpiryTest, FewFreeNamedIdsAreLoggedOnce) {
  start();
  auto last = db->queryValue<std::int64_t>("SELECT last_character_id FROM world WHERE id = 1");
  ASSERT_TRUE(last && *last);
  struct row {
    const char* what;
    std::int64_t free;
    bool logged;
  };
  const std::vector<row> rows = {
      {"plenty", namedIDsLowWater + 1000, false},
      {"under the low water", namedIDsLowWater - 1, true},
      {"still under it", namedIDsLowWater - 2, false},
      {"at it", namedIDsLowWater, false},
      {"under it again", 100, true},
  };
  passwordlessRun run;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The limit sets how many ids were never handed out.
    const passwordlessRules rules{.idLimit = **last + r.free, .namedReserve = 0, .reserve = 0};
    ::testing::internal::CaptureStderr();
    auto pass = passwordlessPass(*rt, *db, now, false, rules, &run);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(pass->freeNamed, r.free);
    EXPECT_EQ(logged.find("Free ids for named characters") != std::string::npos, r.logged) << logged;
  }
}

// A passwordless member leaves its team as it goes: the others stay a team
// under the next leader, in the database, the zones and chat.
TEST_F(PasswordlessExpiryTest, ATeamMemberAbsentThirtyDaysGoesAndItsTeamNoLongerListsIt) {
  add(7, 4001, now - 40 * day);
  add(9, 4001, now, true);
  add(10, 4001, now, true);
  add(11, 4001, now - 40 * day);  // in no team: goes in the same pass
  team(3, {7, 9, 10});
  start();
  auto pass = passwordlessPass(*rt, *db, now, true);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(pass->expired, 2u);
  EXPECT_EQ(ids("SELECT id FROM characters ORDER BY id"), "9 10 ");
  EXPECT_EQ(ids("SELECT player_id FROM team_members WHERE team_id = 3 ORDER BY position"), "9 10 ");
  EXPECT_EQ(count("SELECT leader_id FROM teams WHERE id = 3"), 9);
  std::string leaders;
  ASSERT_FALSE(sendZoneRequest(**owner(*rt, 9), std::make_shared<zoneFn>([&](server& z) {
    for (const auto& [id, c] : z.characters) {
      leaders += std::to_string(id) + ":" + std::to_string(c->team ? c->team->leader : 0) + ":" +
                 std::to_string(c->team ? c->team->members.size() : 0) + " ";
    }
    return error{};
  }),
                               true));
  EXPECT_EQ(leaders, "9:9:2 10:9:2 ");
}

// One whose removal fails alone (here: its team cannot be left, the world
// has no directory of teams) is tried and logged once in a run, not first in
// every pass; the others go.
TEST_F(PasswordlessExpiryTest, OneFailingAloneIsTriedOnceARun) {
  add(7, 4001, now - 50 * day);
  add(8, 4001, now - 40 * day);
  add(9, 4001, now - 40 * day);
  ASSERT_FALSE(db->exec("UPDATE world SET team_revision = 1 WHERE id = 1"));
  ASSERT_FALSE(db->exec("INSERT INTO teams (id, revision, leader_id) VALUES (1, 1, 7)"));
  ASSERT_FALSE(db->exec("INSERT INTO team_members (player_id, team_id, position) VALUES (7, 1, 0)"));
  start();
  passwordlessRun run;
  ::testing::internal::CaptureStderr();
  auto first = passwordlessPass(*rt, *db, now, true, passwordlessRules{.batch = 1}, &run);
  ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, playfield) VALUES (12, 'P12', 4001)"));
  ASSERT_FALSE(db->exec("INSERT INTO players (id, present_at) VALUES (12, ?)", now - 45 * day));
  auto second = passwordlessPass(*rt, *db, now, true, passwordlessRules{.batch = 1}, &run);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->expired, 2u);
  EXPECT_EQ(second->expired, 1u);
  EXPECT_EQ(ids("SELECT id FROM characters ORDER BY id"), "7 ");
  EXPECT_EQ(run.failing, (std::set<std::uint32_t>{7}));
  std::size_t times = 0;
  for (std::size_t at = logged.find("character 7 without"); at != std::string::npos;
       at = logged.find("character 7 without", at + 1)) {
    ++times;
  }
  EXPECT_EQ(times, 1u) << logged;
}

// Parks that cost a fixed part and a part per id: the pace fits both and
// takes the batch whose park meets the target (a quarter over the fixed part
// once that part comes near it), within 1 and the largest.
TEST(PasswordlessPace, TheBatchFollowsAModelOfTheParks) {
  struct row {
    const char* what;
    std::size_t largest;
    double fixed, perID;  // ms
    bool pressure;
    std::size_t batch;  // after the parks, give or take one
  };
  const std::vector<row> rows = {
      {"a small fixed part: the largest", 250, 2, 0.1, false, 250},
      {"the ids' part: the target's worth", 250, 10, 1, false, 40},
      {"no fixed part", 250, 0, 2, false, 25},
      {"a fixed part near the target: what is left of it", 250, 40, 1, false, 10},
      {"a fixed part past the target: a quarter over it", 250, 60, 2, false, 7},
      {"a fixed part past the target, ids dear", 250, 200, 40, false, 1},
      {"the same under pressure: enough for twice the ceiling", 250, 200, 40, true, 2},
      {"never past the largest", 4, 0, 0.01, false, 4},
      {"a largest of one", 1, 10, 1, false, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    passwordlessPace pace(r.largest);
    const auto park = [&](std::size_t n) {
      return std::chrono::duration_cast<nanoseconds>(
          std::chrono::duration<double, std::milli>(r.fixed + r.perID * static_cast<double>(n)));
    };
    for (int i = 0; i < 20; ++i) {
      const std::size_t n = pace.batch(r.pressure);
      pace.parked(n, park(n));
    }
    EXPECT_NEAR(static_cast<double>(pace.batch(r.pressure)), static_cast<double>(r.batch), 1.0);
    EXPECT_EQ(pace.pause(), std::max<nanoseconds>(passwordlessParkTarget, park(pace.batch(r.pressure)) * 3));
  }
  // Before any park: an eighth of the largest, the zones owed the target.
  EXPECT_EQ(passwordlessPace(250).batch(), 31u);
  EXPECT_EQ(passwordlessPace(250).pause(), passwordlessParkTarget);
}

// However costly a park is in itself, an hour of batches under pressure,
// parks and pauses between them, gives back at least twice what the ceiling
// hands out in that hour.
TEST(PasswordlessPace, UnderPressureAnHourGivesBackTwiceTheCeilingsRate) {
  struct row {
    const char* what;
    double fixed, perID;  // ms
  };
  const std::vector<row> rows = {
      {"fixed 200 ms + 0.2 ms per id", 200, 0.2},
      {"fixed 200 ms + 40 ms per id", 200, 40},
      {"fixed 20 ms + 1 ms per id", 20, 1},
      {"fixed 1 ms + 0.05 ms per id", 1, 0.05},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    passwordlessPace pace;
    nanoseconds spent{};
    std::size_t given = 0;
    while (spent < std::chrono::hours(1)) {
      const std::size_t n = pace.batch(true);
      const auto park = std::chrono::duration_cast<nanoseconds>(
          std::chrono::duration<double, std::milli>(r.fixed + r.perID * static_cast<double>(n)));
      pace.parked(n, park);
      spent += park + pace.pause();
      given += n;
    }
    EXPECT_GE(given, 2 * passwordlessCharactersPerHour);
  }
}

// A pass of many batches with the zones running between them stores the
// running time on its way, every minute of the server's clock, not only
// between passes.
TEST_F(PasswordlessExpiryTest, ALongPassStoresTheRunningTimeOnItsWay) {
  using namespace std::chrono_literals;
  game.clock = &clk;
  for (std::uint32_t id = 7; id <= 10; ++id) add(id, 4001, now - 40 * day);
  start();
  // The maintenance's own server: its running time moves with the clock (the
  // zones' does not, so that only the maintenance stores it).
  server srv;
  srv.world = rt;
  srv.db = db;
  srv.databaseWriter = world.writer;
  srv.clock = &clk;
  srv.runningTime = {.storedSeconds = now, .since = clk.now(), .trusted = true};
  {
    passwordlessMaintenance maintenance(srv, passwordlessRules{.batch = 1});
    // Each step lets one pause pass and is under a minute: two pauses
    // make a minute.
    for (int i = 0; i < 5000 && count("SELECT count(*) FROM characters") > 0; ++i) {
      clk.advance(31s);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(count("SELECT count(*) FROM characters"), 0);
    EXPECT_GE(count("SELECT running_seconds FROM world WHERE id = 1"), now + 60);
  }
}

}  // namespace
}  // namespace qv
