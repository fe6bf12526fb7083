// A browser account change over real zone tasks and a real database: the
// zones that own the characters take the new identities only after the
// write, a refused write leaves them as they were, a character found in
// another zone than its route said makes the change start over, and before
// the simulation the one loaded world takes the change directly.
#include "simulation/account_change.hpp"

#include "database/identities.hpp"
#include "simulation/world_directory.hpp"
#include "world/world_partition.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_fn.hpp"

#include "../database/world_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qv {
namespace {

// The three credentials differ in every character, so a check shows which one a character ended up
// with: the one it was playing under, the one handed to the target, or the one left on the
// abandoned character.
const std::string playing(64, 'a');
const std::string given(64, 'b');
const std::string nobody(64, 'c');
const blob storedSalt(16, 4);
const blob storedHash(32, 5);

// Each character exists twice here: as a row written by SetUp and as a live object made by add().
// A test has to give add() the same name and credential as the row, because a change is checked
// against both.
class AccountChangeTest : public worldTest {
 protected:
  void SetUp() override {
    worldTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // code below would go on with a database that may not be there.
    if (HasFatalFailure()) return;
    game.db = db;
    game.databaseWriter = world.writer;
    game.identities = std::make_shared<worldIdentities>();
    ASSERT_FALSE(
        db->exec("INSERT INTO characters (id, name, playfield, browser_token_hash) VALUES "
                 "(7, 'VisitorBaba', 4001, ?), (9, 'Cade', 4001, '')",
                 playing));
    ASSERT_FALSE(
        db->exec("INSERT INTO characters (id, name, playfield, password_salt, password_hash) VALUES "
                 "(8, 'Barnaby', 4002, ?, ?)",
                 storedSalt, storedHash));
    ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (7), (8), (9)"));
  }
  void TearDown() override {
    // The zone tasks work on the fixture's database, so they stop before the base class takes it
    // down. The pointer is null in a test that never called start().
    if (rt) rt->stop();
    rt.reset();
    worldTest::TearDown();
  }
  // Only useful before start(), which moves the partition away. The first character of a playfield
  // creates its zone and later ones join it. The title is filled in so that a test can see whether
  // a change cleared it.
  std::shared_ptr<character> add(std::uint32_t id, std::uint32_t playfield, const std::string& name,
                                 const std::string& credential = "") {
    auto& zone = parts[playfield];
    if (!zone) zone = newZone(game, 0, {}, 0, {});
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = name;
    c->title = "Old title";
    c->playfield = playfield;
    c->browserTokenHash = credential;
    c->savedProfile.ID = id;
    c->savedProfile.BrowserTokenHash = credential;
    zone->characters[id] = c;
    return c;
  }
  void start() {
    auto made = newWorldRuntime(game, std::move(parts), {});
    ASSERT_TRUE(made) << made.error();
    rt = *made;
  }
  // A login that succeeds as it stands: 7 plays under its stored credential, and salt and hash
  // equal those in the row of 8. The refusal tests spoil one field of it at a time.
  browserAccountChange login() {
    browserAccountChange c;
    c.action = "login";
    c.current = 7;
    c.target = 8;
    c.previous = playing;
    c.credential = given;
    c.abandoned = nobody;
    c.name = "Barnaby";
    c.salt = storedSalt;
    c.hash = storedHash;
    return c;
  }
  error change(browserAccountChange& c) {
    return operate(*rt, [&](worldCoordinator& coordinator) { return changeAccount(*rt, coordinator, c); });
  }
  // Runs `f` on the zone that owns `player`.
  void onZoneOf(std::uint32_t player, std::function<void(server&)> f) {
    auto zone = owner(*rt, player);
    ASSERT_TRUE(zone) << zone.error();
    // The closure holds f by reference, so the request has to be finished before this function
    // returns.
    ASSERT_FALSE(sendZoneRequest(**zone, std::make_shared<zoneFn>([&](server& z) {
      f(z);
      return error{};
    }),
                                 true));
  }

  server game;
  worldPartition parts;
  std::shared_ptr<worldRuntime> rt;
};

TEST_F(AccountChangeTest, ALoginAcrossTwoZonesMovesTheIdentityInBoth) {
  add(7, 4001, "VisitorBaba", playing);
  add(8, 4002, "Barnaby");
  start();
  browserAccountChange c = login();
  ASSERT_FALSE(change(c));
  onZoneOf(8, [](server& z) {
    EXPECT_EQ(z.characters.at(8)->browserTokenHash, given);
    EXPECT_EQ(z.characters.at(8)->savedProfile.BrowserTokenHash, given);
    EXPECT_EQ(z.characters.at(8)->name, "Barnaby");
  });
  onZoneOf(7, [](server& z) {
    EXPECT_EQ(z.characters.at(7)->browserTokenHash, nobody);
    EXPECT_EQ(z.characters.at(7)->savedProfile.BrowserTokenHash, nobody);
  });
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id=8 AND browser_token_hash='" + given + "'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id=7 AND browser_token_hash='" + nobody + "'"), 1);
}

TEST_F(AccountChangeTest, ARefusedWriteLeavesTheLiveCharactersAndReleasesTheZones) {
  add(7, 4001, "VisitorBaba", playing);
  add(8, 4002, "Barnaby");
  start();
  browserAccountChange taken;
  taken.action = "claim";
  taken.current = taken.target = 7;
  taken.previous = playing;
  taken.credential = given;
  taken.abandoned = nobody;
  // The name already belongs to row 8, which is what refuses this claim.
  taken.name = "Barnaby";
  taken.salt = blob(16, 1);
  taken.hash = blob(32, 1);
  EXPECT_TRUE(is(change(taken), browserNameTaken()));
  browserAccountChange wrong = login();
  // Same length as the stored hash but sixes instead of fives, so only the comparison of the bytes
  // can fail.
  wrong.hash = blob(32, 6);
  EXPECT_TRUE(is(change(wrong), browserBadLogin()));
  // A live credential that moved on refuses before anything is written.
  onZoneOf(7, [](server& z) { z.characters.at(7)->browserTokenHash = nobody; });
  browserAccountChange stale = login();
  EXPECT_TRUE(is(change(stale), browserSessionChanged()));
  onZoneOf(7, [](server& z) {
    EXPECT_EQ(z.characters.at(7)->name, "VisitorBaba");
    EXPECT_EQ(z.characters.at(7)->title, "Old title");
    // Puts the credential back so that the login below differs from a good one only in its unknown
    // target.
    z.characters.at(7)->browserTokenHash = playing;
  });
  onZoneOf(8, [](server& z) { EXPECT_EQ(z.characters.at(8)->browserTokenHash, ""); });
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE browser_token_hash='" + given + "'"), 0);
  // An unknown character fails at once.
  browserAccountChange unknown = login();
  unknown.target = 12345;
  EXPECT_EQ(change(unknown).message(), "unknown world character 12345");
}

TEST_F(AccountChangeTest, ACharacterFoundElsewhereThanItsRouteMakesTheChangeStartOver) {
  add(7, 4001, "VisitorBaba", playing);
  add(8, 4002, "Barnaby");
  start();
  auto source = owner(*rt, 8);
  ASSERT_TRUE(source);
  // 8 leaves 4002 for 4001 while its route still names 4002.
  std::shared_ptr<character> moved;
  onZoneOf(8, [&](server& z) {
    // This pointer keeps the character alive between the two requests, while no zone holds it.
    moved = z.characters.at(8);
    z.characters.erase(8);
  });
  onZoneOf(7, [&](server& z) { z.characters[8] = moved; });
  // The change cannot finish while the route is wrong, and this thread is the one that corrects
  // it, so the change needs a thread of its own.
  std::thread changer([&] {
    browserAccountChange c = login();
    EXPECT_FALSE(change(c));
  });
  auto destination = owner(*rt, 7);
  ASSERT_TRUE(destination);
  worldOwnership own{.id = 8, .zone = *destination, .done = {}};
  // Copied before the message is moved into the channel, since the wait below still needs it.
  const qv::signal done = own.done;
  ASSERT_FALSE(rt->ownership.send(std::move(own)));
  done.wait();
  changer.join();
  // Both characters are looked up through the zone of 7, where 8 now lives too.
  onZoneOf(7, [](server& z) {
    EXPECT_EQ(z.characters.at(8)->browserTokenHash, given);
    EXPECT_EQ(z.characters.at(7)->browserTokenHash, nobody);
  });
}

TEST_F(AccountChangeTest, BeforeTheSimulationTheLoadedWorldTakesTheChange) {
  // The same object sits in the world's own map, and start() is never called, so there is no zone
  // task to ask.
  game.characters[7] = add(7, 4001, "VisitorBaba", playing);
  browserAccountChange claim;
  claim.action = "claim";
  claim.current = claim.target = 7;
  claim.previous = playing;
  claim.credential = given;
  claim.abandoned = nobody;
  claim.name = "Visitorbaba";
  claim.salt = blob(16, 1);
  claim.hash = blob(32, 1);
  const error err = accountOperation(
      game, [&](worldCoordinator& coordinator) { return applyBrowserAccountChange(game, coordinator, claim); });
  ASSERT_FALSE(err) << err.message();
  // The visitor prefix is dropped and the rest capitalised: "Visitorbaba" becomes "Baba", in the
  // live name and the saved profile alike.
  EXPECT_EQ(game.characters.at(7)->name, "Baba");
  EXPECT_EQ(game.characters.at(7)->savedProfile.Name, "Baba");
  EXPECT_EQ(game.characters.at(7)->title, "");
  EXPECT_EQ(game.characters.at(7)->browserTokenHash, given);
  // The old credential no longer finds it.
  claim.previous = playing;
  EXPECT_TRUE(
      is(accountOperation(
             game, [&](worldCoordinator& coordinator) { return applyBrowserAccountChange(game, coordinator, claim); }),
         browserSessionChanged()));
}

}  // namespace
}  // namespace qv
