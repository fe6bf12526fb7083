// One browser account change as stored: which refusals roll everything back,
// what a claim, a login and a created character write, and the identity
// updates the live characters then take.
#include "database/bans.hpp"
#include "database/database_writer.hpp"
#include "database/identities.hpp"
#include "database/users.hpp"
#include "support/shipped_content.hpp"
#include "world/browser_account_write.hpp"
#include "world/character_record.hpp"
#include "world/character_stats.hpp"
#include "world/state.hpp"

#include "../database/world_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Three credentials that differ in their letter, so a stored row shows which one was written: the
// one held before, the new one, or the one given to an abandoned character.
const std::string oldCredential(64, 'a');
const std::string newCredential(64, 'b');
const std::string lostCredential(64, 'c');
const blob loginSalt(16, 7);
const blob loginHash(32, 9);
// The hex of the hash the other actions store: 32 bytes of 2.
const std::string claimHashHex = [] {
  // SQLite's hex() writes two digits a byte, so this matches blob(32, 2) from change() below. The
  // two must be altered together.
  std::string s;
  for (int i = 0; i < 32; ++i) s += "02";
  return s;
}();

struct BrowserAccountWrite : worldTest {
  worldServices services;

  void SetUp() override {
    // The base sets up the database and writer that the services below take, so it runs first.
    worldTest::SetUp();
    auto tables = std::make_shared<statContent>();
    tables->breedBase[1] = {6, 6, 6, 6, 6, 6};
    services.db = db;
    services.databaseWriter = world.writer;
    services.statTables = tables;
    services.content = &shippedContent();
    services.identities = std::make_shared<worldIdentities>();
    services.identities->items = 100;
  }

  character recruit(std::uint32_t id, const std::string& name, std::uint16_t side = 2) {
    character c;
    c.id = id;
    c.name = name;
    c.title = "Rookie";
    c.playfield = 705;
    c.position = {960, 16.5f, 510};
    c.rotation = {0, 0, 0, 1};
    // Breed 1 is the one breed whose base values SetUp fills in.
    c.appearance = packed(appearanceFields{.Race = 1, .Fatness = 1, .Breed = 1, .Sex = 2, .Side = side, .Head = 0});
    c.level = 1;
    c.profession = 1;
    c.running = true;
    c.stats = defaultCharacterStats(*services.statTables, 1);
    // Comes last because the calculation takes the character itself, with the level, profession
    // and stats set above.
    c.health = maximumHealth(*services.statTables, c);
    return c;
  }

  // Stores a player with a credential and, when given, a password.
  void store(std::uint32_t id, const std::string& name, const std::string& credential, const blob& salt = {},
             const blob& hash = {}) {
    // Follows the steps of a real registration: starting items, then a prepared write, then the
    // commit. The calls return an error that is false on success, hence ASSERT_FALSE. A failed
    // assertion leaves this helper alone; the calling test carries on and fails at its own checks.
    character c = recruit(id, name);
    c.browserTokenHash = credential;
    ASSERT_FALSE(browserStartingItems(*services.identities, shippedContent(), c));
    browserPlayerWrite w = prepareBrowserPlayerWrite(*services.statTables, c, salt, hash);
    ASSERT_FALSE(world.writer.commit(w));
  }

  browserAccountChange change(std::string_view action, std::uint32_t current, std::uint32_t target,
                              const std::string& name) {
    // Builds a request that should succeed against the rows made by store(); refusal tests then
    // spoil one field. A target of 0 stands for a character still to be created.
    browserAccountChange c;
    c.action = std::string(action);
    c.current = current;
    c.target = target;
    c.previous = oldCredential;
    // The native action keeps the credential already in use, so previous and credential are equal
    // there; the others bring a new one.
    c.credential = action == accountNative ? oldCredential : newCredential;
    c.abandoned = lostCredential;
    c.name = name;
    // A login must carry the stored salt and hash to match. Other actions carry values to be
    // stored, kept different so the two cannot be confused.
    c.salt = action == accountLogin ? loginSalt : blob(16, 1);
    c.hash = action == accountLogin ? loginHash : blob(32, 2);
    return c;
  }

  std::string text(const std::string& sql) {
    // The outer value tells whether the query worked, the inner one whether it gave a value. NULL
    // and failure both return "", but a failure is also recorded against the test.
    auto v = db->queryValue<std::string>(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error();
    return v && *v ? **v : "";
  }
};

TEST_F(BrowserAccountWrite, AVisitorClaimingItsOwnNameKeepsTheSyllables) {
  store(5, "VisitorBaba", oldCredential);
  struct claimCase {
    std::string asked;
    std::string stored;
  };
  // Asking for the visitor's own name, here in another letter case, stores it without "Visitor":
  // "Visitorbaba" becomes "Baba". A different name is stored as asked.
  for (const claimCase& k : {claimCase{"Visitorbaba", "Baba"}, claimCase{"Barnaby", "Barnaby"}}) {
    SCOPED_TRACE(k.asked);
    // Puts the row back for the second round. The first gave it a password and a new credential,
    // and a character with a password counts as adopted and cannot be claimed.
    ASSERT_FALSE(
        db->exec("UPDATE characters SET name='VisitorBaba', password_hash=x'', browser_token_hash=? "
                 "WHERE id=5",
                 oldCredential));
    browserAccountChange c = change(accountClaim, 5, 5, k.asked);
    ASSERT_FALSE(persistAccountChange(services, c));
    EXPECT_TRUE(c.committed);
    // The change itself is updated to the stored name, which the identities below are then built
    // from.
    EXPECT_EQ(c.name, k.stored);
    // The two slashes in a row stand for an empty title: claiming clears the "Rookie" the
    // character was stored with.
    EXPECT_EQ(text("SELECT name || '/' || title || '/' || browser_token_hash || '/' || hex(password_hash) FROM "
                   "characters WHERE id=5"),
              k.stored + "//" + newCredential + "/" + claimHashHex);
    // One identity for the claimed character, renamed.
    const auto ids = accountIdentities(c);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].id, 5u);
    EXPECT_EQ(ids[0].credential, newCredential);
    EXPECT_EQ(ids[0].name, k.stored);
    EXPECT_TRUE(ids[0].rename);
  }
}

TEST_F(BrowserAccountWrite, RefusalsLeaveEveryRowAsItWas) {
  // Character 5 is a visitor without a password; 6 and 7 have one and so count as adopted.
  store(5, "VisitorBaba", oldCredential);
  store(6, "Barnaby", std::string(64, 'd'), loginSalt, loginHash);
  store(7, "Adopted", std::string(64, 'e'), loginSalt, loginHash);
  struct refusal {
    std::string what;
    browserAccountChange change;
    const error* expected;
  };
  browserAccountChange wrongSession = change(accountClaim, 5, 5, "Newname");
  // No row holds this credential, as if the session had been taken over since the request was
  // made.
  wrongSession.previous = std::string(64, 'f');
  browserAccountChange wrongPassword = change(accountLogin, 5, 6, "Barnaby");
  wrongPassword.hash = blob(32, 3);
  browserAccountChange adopted = change(accountClaim, 7, 7, "Other");
  // Matches the credential of character 7, so the session check passes and the refusal comes from
  // its password.
  adopted.previous = std::string(64, 'e');
  // The lower-case "barnaby" shows that a name is taken whatever its letter case. "Login by
  // another name" has the right hash for character 6 but the name of 7, which must fail like a
  // wrong password.
  const std::vector<refusal> cases = {
      {"name of another player", change(accountClaim, 5, 5, "barnaby"), &browserNameTaken()},
      {"session moved on", wrongSession, &browserSessionChanged()},
      {"wrong password", wrongPassword, &browserBadLogin()},
      {"login by another name", change(accountLogin, 5, 6, "Adopted"), &browserBadLogin()},
      {"already adopted", adopted, &browserAlreadyAdopted()},
      {"created under a taken name",
       [&] {
         browserAccountChange c = change(accountCreate, 5, 0, "Barnaby");
         c.created = std::make_shared<character>(recruit(0, ""));
         return c;
       }(),
       &browserNameTaken()},
  };
  // Every character's name, title, credential and password in one string, compared again at the
  // end, so a refusal that wrote even part of its change shows up.
  const std::string before = text(
      "SELECT group_concat(id || name || title || browser_token_hash || hex(password_hash)) "
      "FROM characters");
  // A refused creation must not use up a character id either.
  const int lastID = count("SELECT last_character_id FROM world");
  // Taken by value because the call works on the change it is given and the table is const.
  for (refusal k : cases) {
    SCOPED_TRACE(k.what);
    const error err = persistAccountChange(services, k.change);
    EXPECT_TRUE(is(err, *k.expected)) << err.message();
    EXPECT_FALSE(k.change.committed);
  }
  // A ban of either character refuses too.
  ASSERT_FALSE(db->exec("INSERT INTO player_bans (player_id) VALUES (6)"));
  // The same login succeeds in the next test, so the ban is the one thing that can refuse it here.
  browserAccountChange banned = change(accountLogin, 5, 6, "Barnaby");
  EXPECT_TRUE(is(persistAccountChange(services, banned), gameAccessBanned()));
  EXPECT_EQ(
      text("SELECT group_concat(id || name || title || browser_token_hash || hex(password_hash)) FROM characters"),
      before);
  EXPECT_EQ(count("SELECT last_character_id FROM world"), lastID);
}

TEST_F(BrowserAccountWrite, LoginMovesTheCredentialAndAbandonsTheOldCharacter) {
  store(5, "VisitorBaba", oldCredential);
  store(6, "Barnaby", std::string(64, 'd'), loginSalt, loginHash);
  // The name is matched without regard to case, and the stored spelling "Barnaby" stays.
  browserAccountChange c = change(accountLogin, 5, 6, "barnaby");
  ASSERT_FALSE(persistAccountChange(services, c));
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id=6 AND name='Barnaby' AND browser_token_hash='" +
                  newCredential + "'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id=5 AND browser_token_hash='" + lostCredential + "'"), 1);
  const auto ids = accountIdentities(c);
  // The character logged into comes first, without a rename, then the one left behind with the
  // abandoned credential. The stream list below has the two the other way round.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].id, 6u);
  EXPECT_FALSE(ids[0].rename);
  EXPECT_EQ(ids[1].id, 5u);
  EXPECT_EQ(ids[1].credential, lostCredential);
  EXPECT_EQ(accountStreamCharacters(c), (std::vector<std::uint32_t>{5, 6}));

  // Logging into the character already played writes only the credential.
  browserAccountChange again = change(accountLogin, 6, 6, "Barnaby");
  // After the login above, character 6 holds the new credential, so that is what the session must
  // now prove. The swap back makes the second write visible.
  again.previous = newCredential;
  again.credential = oldCredential;
  ASSERT_FALSE(persistAccountChange(services, again));
  // Current and target are the same character, so there is none to abandon; writing the abandoned
  // credential here would lock the player out.
  EXPECT_EQ(accountIdentities(again).size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id=5 AND browser_token_hash='" + lostCredential + "'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id=6 AND browser_token_hash='" + oldCredential + "'"), 1);
}

TEST_F(BrowserAccountWrite, ACreatedCharacterIsStoredWithItsEquipment) {
  store(5, "VisitorBaba", oldCredential);
  for (const std::string_view action : {accountCreate, accountNative}) {
    SCOPED_TRACE(action);
    // The first round left character 5 with the abandoned credential; without this reset the
    // second would be refused as a changed session.
    ASSERT_FALSE(db->exec("UPDATE characters SET browser_token_hash=? WHERE id=5", oldCredential));
    const bool native = action == accountNative;
    // The names differ because the character from the first round is still in the table and would
    // make a shared name taken.
    browserAccountChange c = change(action, 5, 0, native ? "Nativeone" : "Formone");
    c.created = std::make_shared<character>(recruit(0, "", 0));  // neutral: its kit holds the neutral map
    ASSERT_FALSE(persistAccountChange(services, c));
    // The request went in with target 0; the new id is written back to it and to the created
    // character, together with the name and credential.
    ASSERT_NE(c.target, 0u);
    EXPECT_EQ(c.created->id, c.target);
    EXPECT_EQ(c.created->name, c.name);
    EXPECT_EQ(c.created->browserTokenHash, c.credential);
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM characters WHERE id={} AND browser_token_hash='{}' AND "
                                "hex(password_hash)='{}'",
                                c.target, c.credential, claimHashHex)),
              1);
    EXPECT_EQ(
        count(fmt::format("SELECT count(*) FROM characters WHERE id=5 AND browser_token_hash='{}'", lostCredential)),
        1);
    const int items = count(fmt::format("SELECT count(*) FROM item_locations WHERE player_id={}", c.target));
    const int maps = count(
        fmt::format("SELECT count(*) FROM items i JOIN item_locations l ON l.item_id=i.id WHERE l.player_id={} AND "
                    "i.template=116697",
                    c.target));
    // The native action leaves the map out of the kit, though the character is built the same way.
    EXPECT_EQ(maps, native ? 0 : 1);
    // The slots run from 64 without a gap.
    EXPECT_EQ(count(fmt::format("SELECT max(slot) - min(slot) + 1 FROM item_locations WHERE player_id={}", c.target)),
              items);
    EXPECT_EQ(count(fmt::format("SELECT min(slot) FROM item_locations WHERE player_id={}", c.target)), 64);
    // The created character takes no identity update; the old one is abandoned.
    const auto ids = accountIdentities(c);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].id, 5u);
    // In id order: the native action ends just the old character's stream, the form also that of
    // the new one.
    const std::vector<std::uint32_t> ended =
        native ? std::vector<std::uint32_t>{5} : std::vector<std::uint32_t>{5, c.target};
    EXPECT_EQ(accountStreamCharacters(c), ended);
  }
}

TEST_F(BrowserAccountWrite, ExhaustedPlayerIdsStoreNothing) {
  store(5, "VisitorBaba", oldCredential);
  // Makes 999999 the last id given out, after which none is left for a new character.
  ASSERT_FALSE(db->exec("UPDATE world SET last_character_id=999999"));
  browserAccountChange c = change(accountCreate, 5, 0, "Formone");
  c.created = std::make_shared<character>(recruit(0, ""));
  EXPECT_TRUE(is(persistAccountChange(services, c), playerIdentitiesExhausted()));
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE name='Formone'"), 0);
  // The old character keeps its credential, so a player whose creation failed can go on with the
  // session they had.
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id=5 AND browser_token_hash='" + oldCredential + "'"), 1);
}

}  // namespace
}  // namespace qv
