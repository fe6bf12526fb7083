// The login conversation over a scripted connection and a real database: the
// replies byte for byte, the credential proof, bans, admissions.
#include "login/login.hpp"

#include "task/address_budget.hpp"
#include "net/idle_closer.hpp"

#include "database/bans.hpp"
#include "database/database.hpp"
#include "database/player_ids.hpp"
#include "database/world_fixture.hpp"
#include "net/framing.hpp"
#include "net/io_runtime.hpp"
#include "session/synthetic_player.hpp"
#include "support/scripted_conn.hpp"
#include "world/character_record.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::framed;
using testing::scriptedConn;
using testing::word;
using bytes = std::vector<std::uint8_t>;

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The same as cat, for a list whose length is known only at run time.
bytes joined(const std::vector<bytes>& parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes text(std::string_view s) { return bytes(s.begin(), s.end()); }

// A stand-in creation of default characters, answered as soon as it is asked.
syntheticPlayerStart answered(std::function<result<userData>()> make) {
  // The flag for waiting is ignored, because this creation has room at once. The reply is set
  // before it is returned, so the conversation finds the result ready.
  return [make](bool) -> std::optional<reply<result<userData>>> {
    reply<result<userData>> r;
    r.set(make());
    return r;
  };
}

// A list request carrying a name and a password.
bytes credentialRequest(std::string_view name, std::string_view password) {
  // After the opcode come the name and the password, each with its length in front.
  const bytes body = cat({word(0x25), word(static_cast<std::uint32_t>(name.size())), text(name),
                          word(static_cast<std::uint32_t>(password.size())), text(password)});
  // The length field counts the 16 header bytes and the body without padding; the padded size is
  // passed separately.
  return framed(static_cast<std::uint16_t>(16 + body.size()), body, paddedLength(16 + body.size()));
}

// 24 is the 16 header bytes plus two words. Both 0x0F and 0x16 are used as selection opcodes by
// the tests.
bytes selection(std::uint32_t id, std::uint32_t opcode = 0x0F) { return framed(24, cat({word(opcode), word(id)})); }

// Runs whole login conversations against a real database and keeps what the server wrote. Tests
// change the shared services before starting a conversation, then look at the reply, the
// admissions and the stored rows.
struct Login : worldTest {
  // First, so it goes last: the services' tasks (the idle closer's thread)
  // post into it until they are destroyed.
  netRuntime net{2};
  manualClock clk;  // for the limits; outlives the services that use it
  // Shared with the services, so a test can see which admissions a conversation left behind.
  std::shared_ptr<loginAdmissions> admissions = std::make_shared<loginAdmissions>();
  std::uint32_t created = 0;  // default characters made so far
  std::shared_ptr<loginServices> services = std::make_shared<loginServices>();

  void SetUp() override {
    worldTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be checked
    // before the database is used.
    if (HasFatalFailure()) return;
    services->db = db;
    services->hasher = world.hasher;
    services->admissions = admissions;
    // 7501 is 0x1D4D, the two port bytes expected in the selection reply.
    services->worldPort = 7501;
    // Stands in for the world's default characters: a stored row each time.
    services->createSyntheticPlayer = answered([this]() -> result<userData> {
      // The first character gets id 101, and every further list request that creates one gets the
      // next id. Tests with several conversations count on this.
      const std::uint32_t id = 100 + ++created;
      userData u;
      u.ID = id;
      u.Name = "Local Explorer " + std::to_string(id);
      u.Playfield = 950;
      u.Level = 1;
      if (error err = db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, 950)", id, u.Name))
        return fail(err);
      if (error err = db->exec("INSERT INTO players (id) VALUES (?)", id)) return fail(err);
      return u;
    });
  }
  void TearDown() override { worldTest::TearDown(); }

  // An empty password stores an empty salt and key, which makes a player that no password can
  // prove.
  void addPlayer(std::uint32_t id, const std::string& name, const std::string& password, std::uint32_t level = 7) {
    blob salt, key;
    if (!password.empty()) {
      salt = *newPasswordSalt();
      auto k = derivePasswordKey(password, salt);
      ASSERT_TRUE(k);
      key.assign(k->begin(), k->end());
    }
    ASSERT_FALSE(db->exec(
        "INSERT INTO characters (id, name, playfield, level, password_salt, password_hash) VALUES (?, ?, 705, ?, ?, ?)",
        id, name, level, salt, key));
    ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", id));
  }

  struct outcome {
    error err;
    bytes written;
  };
  // Runs one conversation over the given packets (sent in one piece).
  outcome converse(std::vector<bytes> packets, std::string ip = "10.1.2.3") {
    auto conn = std::make_shared<scriptedConn>(std::vector<bytes>{joined(packets)}, ip);
    std::shared_ptr<const loginServices> s = services;
    // The conversation runs on the network threads; the future brings its final error back to the
    // test.
    auto f = asio::co_spawn(net.context(), loginHandler(s)(conn), asio::use_future);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The braces evaluate from left to right, so the written bytes are read only after the
    // conversation has ended.
    return {f.get(), conn->written()};
  }
};

TEST_F(Login, SeedListAndSelectionRepliesByteForByte) {
  // One conversation sends all three requests, so the reply bytes also prove the order of the
  // answers.
  const outcome o = converse({framed(20, word(0x22)), framed(20, word(0x25)), selection(101, 0x16)});
  EXPECT_FALSE(o.err) << o.err.message();
  // The declared 53 bytes are 16 of header, 4 of opcode, 32 of seed and one zero; the other three
  // zeros are padding up to 56.
  const bytes seed =
      cat({{0, 1, 0, 1, 0, 1, 0, 53, 0, 0, 0, 1, 0, 0, 0, 0}, word(0x24), text(defaultLoginSeed), {0, 0, 0, 0}});
  const std::string name = "Local Explorer 101";
  // The fixed part is 16 header bytes and 16 words, 80 in all, written here as 24 + 56. With the
  // 18 letters of the name the length is 98. Other tests read this layout by offset: 20 is the
  // number of characters, 28 the first id and 32 its playfield.
  const bytes list =
      cat({{0, 1, 0, 1, 0, 1, 0, static_cast<std::uint8_t>(24 + 56 + name.size()), 0, 0, 0, 1, 0, 0, 0, 0},
           word(0x0E),
           word(1),
           word(3),
           word(101),
           word(950),
           word(0),
           word(3),
           word(101),
           word(static_cast<std::uint32_t>(name.size())),
           text(name),
           word(5),
           word(1),
           word(1),
           word(1),
           word(0),
           word(0),
           word(0),
           bytes(paddedLength(24 + 56 + name.size()) - (24 + 56 + name.size()))});
  // The length of 38 covers the header, opcode, id, address, port and eight zero bytes; the last
  // two bytes are padding up to 40.
  const bytes select = cat({{0, 1, 0, 1, 0, 1, 0, 38, 0, 0, 0, 1, 0, 0, 0, 0},
                            word(0x17),
                            word(101),
                            {127, 0, 0, 1},
                            {0x1D, 0x4D},
                            bytes(8 + 2)});
  EXPECT_EQ(o.written, cat({seed, list, select}));
  EXPECT_EQ(seed.size(), 56u);
  EXPECT_EQ(select.size(), 40u);
}

// A selection counts only for an id listed in the same conversation. Existing in the database is
// not enough, and a refused selection must leave no admission behind.
TEST_F(Login, ASuccessfulSelectionLeavesOneAdmissionAndAFailedOneNone) {
  addPlayer(5, "Stored", "secret");
  // Listed here: 101 (a default character). Player 5 exists but was not listed.
  const outcome o = converse({framed(20, word(0x25)), selection(5)}, "10.9.9.9");
  EXPECT_EQ(o.err.message(), "unknown selected user");
  EXPECT_EQ(admissions->size(), 0u);

  // The declared length of 23 leaves only three bytes for the id, although the packet is padded to
  // 24.
  const outcome short23 = converse({framed(20, word(0x25)), framed(23, cat({word(0x0F), {0, 0, 0}}), 24)});
  EXPECT_EQ(short23.err.message(), "short character selection");
  const outcome missing = converse({framed(20, word(0x25)), selection(999)});
  EXPECT_EQ(missing.err.message(), "unknown selected user");
  EXPECT_EQ(admissions->size(), 0u);

  // This is the fourth conversation with a list request, so its default character is 104.
  const outcome ok = converse({framed(20, word(0x25)), selection(104)}, "10.9.9.9");
  EXPECT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(admissions->size(), 1u);
  EXPECT_TRUE(admissions->holds(104, "10.9.9.9"));
  // An admission is tied to the address that logged in, so the same id from another address is not
  // admitted.
  EXPECT_FALSE(admissions->holds(104, "10.1.2.3"));
}

// A named character made as the browser's creation makes one: the lowest
// free id, a password.
struct namedCharacterWrite final : databaseWrite {
  // Keeps a reference to the tables, which must outlive the write.
  namedCharacterWrite(const statContent& t, std::string n) : tables(t), name(std::move(n)) {}
  // The id is chosen and the character stored in one transaction, so no other write can take the
  // id in between. The id stays in the object for the test to read after the commit.
  error persist(transaction& tx) override {
    auto taken = allocatePlayerID(tx);
    if (!taken) return taken.error();
    id = *taken;
    character c = newPlayerCharacter(tables, id);
    c.name = name;
    const blob salt = *newPasswordSalt();
    const auto key = derivePasswordKey("pw", salt);
    if (!key) return key.error();
    browserPlayerWrite stored = prepareBrowserPlayerWrite(tables, c, salt, blob(key->begin(), key->end()));
    return stored.persist(tx);
  }
  const statContent& tables;
  std::string name;
  std::uint32_t id = 0;
};

// A list shows one stored character. Ids come back while the server runs (a
// character without a password is given back, the next creation takes its
// id), so the selection admits that very character, for as long as the
// conversation lasts.
TEST_F(Login, ASelectionAdmitsOnlyTheListedCharacterForAsLongAsItsConversationLasts) {
  // One breed and one profession are the only content filled in for the characters made here.
  statContent tables;
  tables.breedBase[1] = {6, 6, 6, 6, 6, 6};
  tables.professions[1] = {};
  services->clk = &clk;
  // Replaces the simple creation of the fixture with the real one, because the cases depend on how
  // ids are given back and taken again.
  services->createSyntheticPlayer = answered([&] { return createSyntheticPlayer(world.writer, tables); });
  // Removing exactly one character proves that the id was really free before the next creation
  // asks for one. An assertion in here only ends this lambda, not the test.
  const auto giveBack = [&](std::uint32_t id) {
    auto removal = std::make_shared<passwordlessExpiry>(std::vector<std::uint32_t>{id}, nullptr);
    ASSERT_FALSE(world.writer.commit(removal));
    ASSERT_EQ(removal->removed, 1u);
  };
  // Deletes the listed character and stores a different one with a password under the same id.
  const auto takenByNamed = [&](std::uint32_t id) {
    giveBack(id);
    auto named = std::make_shared<namedCharacterWrite>(tables, "Newcomer" + std::to_string(id));
    ASSERT_FALSE(world.writer.commit(named));
    ASSERT_EQ(named->id, id) << "the id is taken again";
  };
  // The new character has the listed one's id and name, so comparing these two cannot tell them
  // apart; the selection must still be refused.
  const auto takenByDefault = [&](std::uint32_t id) {
    giveBack(id);
    auto made = createSyntheticPlayer(world.writer, tables);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->ID, id) << "the id is taken again, under the same name";
  };
  const struct {
    std::string what;
    std::function<void(std::uint32_t id)> between;  // after the list, before the selection
    bool admitted;
  } cases[] = {
      {"nothing happened", [](std::uint32_t) {}, true},
      {"ten minutes at the character list", [&](std::uint32_t) { clk.advance(std::chrono::minutes(10)); }, true},
      {"an hour at the character list", [&](std::uint32_t) { clk.advance(std::chrono::hours(1)); }, true},
      {"given back, the id taken by a named character", takenByNamed, false},
      {"given back, the id taken by a default character", takenByDefault, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts with empty admissions, so the size of 0 checked below cannot be upset by
    // an earlier case.
    admissions = std::make_shared<loginAdmissions>();
    services->admissions = admissions;
    std::uint32_t listedID = 0;
    // The id is not known until the list has been written, so the hook below replaces this
    // selection before it is delivered.
    auto conn = std::make_shared<scriptedConn>(std::vector<bytes>{framed(20, word(0x25)), selection(0)});
    conn->beforeChunk[1] = [&](bytes& select) {
      const bytes list = conn->written();
      ASSERT_GE(list.size(), 32u);
      // Offset 28 of the list reply holds the id of its first character.
      listedID = getU32(list, 28);
      // Runs between the list and the selection, while the server waits for the next packet.
      c.between(listedID);
      select = selection(listedID);
    };
    std::shared_ptr<const loginServices> s = services;
    auto f = asio::co_spawn(net.context(), loginHandler(s)(conn), asio::use_future);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const error err = f.get();
    // Still 0 if the hook did not run or stopped at its own assertion; the case would then prove
    // nothing.
    ASSERT_NE(listedID, 0u);
    if (c.admitted) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(admissions->holds(listedID, "10.1.2.3"));
    } else {
      EXPECT_EQ(err.message(), "unknown selected user");
      EXPECT_EQ(admissions->size(), 0u);
    }
  }
}

// Each failure ends with the same error and no bytes written, so the client cannot learn whether
// the name, the password or a ban was the reason.
TEST_F(Login, CredentialsListTheProvenPlayerAndEveryFailureReadsTheSame) {
  addPlayer(5, "Wanderer", "correct horse");
  addPlayer(6, "Unadopted", "");
  addPlayer(7, "Exiled", "pw");
  ASSERT_FALSE(db->exec("INSERT INTO player_bans (player_id) VALUES (7)"));

  const outcome ok = converse({credentialRequest("Wanderer", "correct horse"), selection(5)});
  EXPECT_FALSE(ok.err) << ok.err.message();
  ASSERT_GE(ok.written.size(), 28u);
  EXPECT_EQ(getU32(ok.written, 20), 1u);  // one character
  EXPECT_EQ(getU32(ok.written, 28), 5u);
  EXPECT_EQ(getU32(ok.written, 32), 705u);
  EXPECT_TRUE(admissions->holds(5, "10.1.2.3"));

  // The genuine request is 16 + 33 = 49 bytes long. Byte 7 is the low byte of the length, so
  // adding 4 makes it 53, and the resize supplies the claimed bytes as zeros.
  bytes trailing = credentialRequest("Wanderer", "correct horse");
  trailing[7] += 4;  // a length that claims four more bytes than the payload's form
  trailing.resize(paddedLength(trailing[7]), 0);
  const std::vector<std::pair<std::string, bytes>> refused = {
      {"wrong password", credentialRequest("Wanderer", "correct horsE")},
      {"empty password", credentialRequest("Wanderer", "")},
      {"unknown name", credentialRequest("Nobody", "correct horse")},
      {"no stored password", credentialRequest("Unadopted", "")},
      {"banned player", credentialRequest("Exiled", "pw")},
      {"malformed", framed(24, cat({word(0x25), word(99)}))},
      {"trailing bytes", trailing},
  };
  for (const auto& [what, request] : refused) {
    const outcome o = converse({request});
    EXPECT_TRUE(is(o.err, loginCredentialsRefused())) << what << ": " << o.err.message();
    EXPECT_TRUE(o.written.empty()) << what;
  }
  // The refusal must not carry the name that was tried.
  EXPECT_EQ(loginCredentialsRefused().message().find("Wanderer"), std::string::npos);
  // While an unbanned player exists, a failed proof does not fall back to making a default
  // character.
  EXPECT_EQ(created, 0u);
}

TEST_F(Login, OverLongPasswordsAndRequestsBeyondTheQueueAreRefusedWithoutDerivation) {
  addPlayer(5, "Wanderer", "correct horse");
  // A hasher that takes nothing: a request that reached it ends with the
  // closed-connection error instead of the refusal.
  passwordHasher stopped = passwordHasher::start();
  stopped.stop();
  services->hasher = stopped;
  // One byte over the limit gets the ordinary refusal, so the request did not reach the stopped
  // hasher. The next line, exactly at the limit, does reach it, which shows that the limit itself
  // is allowed.
  EXPECT_EQ(converse({credentialRequest("Wanderer", std::string(maxLoginPassword + 1, 'p'))}).err,
            loginCredentialsRefused());
  EXPECT_EQ(converse({credentialRequest("Wanderer", std::string(maxLoginPassword, 'p'))}).err, closedConnection());
  // No room left for this address: answered as busy, never as wrong
  // credentials.
  services->hasher = passwordHasher::start({.perRequester = 0});
  const outcome full = converse({credentialRequest("Wanderer", "correct horse")});
  EXPECT_EQ(full.err, loginServerBusy());
  EXPECT_TRUE(full.written.empty());
  // This hasher was started by the test, so the test stops it.
  services->hasher.stop();
}

// When a client leaves, its waiting derivation must be dropped from the queue without touching the
// requests of others.
TEST_F(Login, AClientThatLeavesWithdrawsItsQueuedDerivation) {
  addPlayer(5, "Wanderer", "correct horse");
  services->hasher = passwordHasher::start({.workers = 1});
  // The one worker is busy with another address's request, so this one waits
  // in the queue when its client goes.
  const auto salt = *newPasswordSalt();
  std::vector<pendingDerivation> other;
  // Two requests keep the single worker busy: one is being derived and the other is ahead in the
  // queue. The loop below waits up to a second for the worker to take the first.
  for (int i = 0; i < 2; ++i) other.push_back(*services->hasher.submit("pw", salt, "10.9.9.9"));
  for (int i = 0; i < 500 && services->hasher.queued() == 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto conn = std::make_shared<scriptedConn>(std::vector<bytes>{credentialRequest("Wanderer", "correct horse")});
  // The connection ends once its only packet is delivered, while the derivation is still queued.
  conn->leavesAfterScript = true;
  std::shared_ptr<const loginServices> s = services;
  auto f = asio::co_spawn(net.context(), loginHandler(s)(conn), asio::use_future);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), closedConnection()) << "withdrawn, not derived";
  EXPECT_TRUE(conn->written().empty());
  // Both requests of the other address must still finish.
  for (auto& p : other) EXPECT_TRUE(p.done.get());
  services->hasher.stop();
}

// The only stored player is banned, so there is nobody to log in as. The request is then answered
// like a plain list request, with a new default character, instead of a refusal.
TEST_F(Login, ACredentialRequestMakesADefaultCharacterWhenNoPlayerIsUnbanned) {
  addPlayer(7, "Exiled", "pw");
  ASSERT_FALSE(db->exec("INSERT INTO player_bans (player_id) VALUES (7)"));
  const outcome o = converse({credentialRequest("Exiled", "pw")});
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(created, 1u);
  ASSERT_GE(o.written.size(), 32u);
  EXPECT_EQ(getU32(o.written, 28), 101u);
}

TEST_F(Login, ABannedAddressIsCutOffAtItsFirstPacketWhateverTheOpcode) {
  ASSERT_FALSE(db->exec("INSERT INTO ip_bans (ip) VALUES ('10.6.6.6')"));
  // Seed, list, selection and an unknown opcode all give the same error, so the ban is checked
  // before the opcode is acted on. The second packet must stay unanswered too.
  for (std::uint32_t opcode : {0x22u, 0x25u, 0x0Fu, 0x99u}) {
    const outcome o = converse({framed(24, cat({word(opcode), word(1)})), framed(20, word(0x22))}, "10.6.6.6");
    EXPECT_TRUE(is(o.err, gameAccessBanned())) << opcode << ": " << o.err.message();
    EXPECT_TRUE(o.written.empty());
  }
  EXPECT_EQ(created, 0u);
}

TEST_F(Login, ABannedPlayerCannotBeSelectedEvenAfterItWasListed) {
  // Listed first, banned before its selection arrives (as a console ban would).
  services->createSyntheticPlayer = answered([this]() -> result<userData> {
    if (error err = db->exec("INSERT INTO characters (id, name) VALUES (300, 'Late')")) return fail(err);
    if (error err = db->exec("INSERT INTO players (id) VALUES (300)")) return fail(err);
    // The ban is stored during the creation itself, so it is certain to be there when the
    // selection is read.
    if (error err = db->exec("INSERT INTO player_bans (player_id) VALUES (300)")) return fail(err);
    userData u;
    u.ID = 300;
    u.Name = "Late";
    u.Level = 1;
    return u;
  });
  const outcome o = converse({framed(20, word(0x25)), selection(300)});
  // The error names the ban and not an unknown user, so the character was listed and the ban was
  // looked up again at selection.
  EXPECT_TRUE(is(o.err, gameAccessBanned())) << o.err.message();
  EXPECT_EQ(admissions->size(), 0u);
}

// The creation is first asked without waiting. An empty optional means there was no room, and the
// conversation must ask again with waiting allowed.
TEST_F(Login, ACreationThatCannotBeHandedOffAtOnceWaitsForRoomOffTheNetworkThreads) {
  // The first, non-blocking try finds no room; the conversation then waits for room.
  const syntheticPlayerStart stored = services->createSyntheticPlayer;
  std::vector<bool> tries;
  std::mutex mu;
  services->createSyntheticPlayer = [&](bool waitForRoom) -> std::optional<reply<result<userData>>> {
    {
      // The two tries may come from different threads.
      std::lock_guard lock(mu);
      tries.push_back(waitForRoom);
    }
    if (!waitForRoom) return std::nullopt;
    return stored(true);
  };
  const outcome o = converse({framed(20, word(0x25))});
  ASSERT_FALSE(o.err) << o.err.message();
  // Exactly one try of each kind, in this order; a second try without waiting would also fail
  // here.
  EXPECT_EQ(tries, (std::vector<bool>{false, true}));
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(getU32(o.written, 16), loginListReply);
}

// An unknown opcode ends the conversation, so the seed request after it gets no reply. A failed
// creation ends it as well, and the writer's own error comes through unchanged.
TEST_F(Login, UnknownOpcodesAndFailingCreationsEndTheConversation) {
  const outcome unknown = converse({framed(20, word(0x99)), framed(20, word(0x22))});
  EXPECT_EQ(unknown.err.message(), "unimplemented login opcode 0x99");
  EXPECT_TRUE(unknown.written.empty());

  const error writerClosed("database writer is closed");
  services->createSyntheticPlayer = answered([&]() -> result<userData> { return fail(writerClosed); });
  const outcome failed = converse({framed(20, word(0x25))});
  EXPECT_TRUE(failed.err == writerClosed) << failed.err.message();
}

// The budget runs on the manual clock, so the refill can be checked to the second without waiting.
TEST_F(Login, DefaultCharactersStopAtTheAddressBudgetAndComeBackWithTime) {
  services->characterBudget =
      std::make_shared<addressBudget>(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
  const auto players = [this] { return db->queryValue<std::int64_t>("SELECT COUNT(*) FROM players")->value_or(-1); };
  const auto list = [this](const std::string& ip) { return converse({framed(20, word(0x25))}, ip); };
  // Every conversation spends one creation, so this loop uses up the whole burst of the address.
  for (std::uint32_t i = 0; i < defaultCharacterBurst; ++i) {
    const outcome o = list("10.4.4.4");
    ASSERT_FALSE(o.err) << i << ": " << o.err.message();
  }
  // A refused request must write nothing to the client and store no player, which is why the rows
  // are counted before and after.
  const auto spentOnce = [&](const std::string& what) {
    const std::int64_t before = players();
    const outcome o = list("10.4.4.4");
    EXPECT_TRUE(is(o.err, defaultCharacterBudgetSpent())) << what << ": " << o.err.message();
    EXPECT_TRUE(o.written.empty()) << what;
    EXPECT_EQ(players(), before) << what;
  };
  spentOnce("past the burst");
  // The seed still comes; only the list request ends the conversation.
  const outcome seed = converse({framed(20, word(0x22)), framed(20, word(0x25))}, "10.4.4.4");
  EXPECT_TRUE(is(seed.err, defaultCharacterBudgetSpent()));
  EXPECT_EQ(seed.written.size(), 56u);
  // Another address has a budget of its own.
  EXPECT_FALSE(list("10.5.5.5").err);
  // One second short of the refill must change nothing; the next second brings back a single
  // creation, and the request after it is refused again.
  clk.advance(defaultCharacterRefill - std::chrono::seconds(1));
  spentOnce("a second before the refill");
  clk.advance(std::chrono::seconds(1));
  EXPECT_FALSE(list("10.4.4.4").err);
  spentOnce("right after the refill");
  // The two beyond the burst are the one from the other address and the one after the refill.
  EXPECT_EQ(created, defaultCharacterBurst + 2);
}

// One IPv6 host holds a whole /64: asking from many of its addresses makes
// no more default characters than asking from one.
TEST_F(Login, TheAddressesOfOneSlashSixtyFourShareOneBudgetOfDefaultCharacters) {
  services->characterBudget =
      std::make_shared<addressBudget>(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
  const auto players = [this] { return db->queryValue<std::int64_t>("SELECT COUNT(*) FROM players")->value_or(-1); };
  const std::int64_t before = players();
  int refused = 0;
  for (int i = 0; i < 50; ++i) {
    // The requests rotate through five addresses of the same /64. With a budget for each address,
    // five times the burst would be created.
    const outcome o = converse({framed(20, word(0x25))}, fmt::format("2001:db8:5:6::{:x}", 1 + i % 5));
    if (is(o.err, defaultCharacterBudgetSpent())) {
      ++refused;
    } else {
      EXPECT_FALSE(o.err) << i << ": " << o.err.message();
    }
  }
  EXPECT_EQ(created, defaultCharacterBurst);
  // Every request past the shared burst is refused, whichever of the five addresses sends it.
  EXPECT_EQ(refused, 50 - static_cast<int>(defaultCharacterBurst));
  EXPECT_EQ(players() - before, static_cast<std::int64_t>(defaultCharacterBurst));
  // The next /64 and a mapped IPv4 address are budgets of their own.
  EXPECT_FALSE(converse({framed(20, word(0x25))}, "2001:db8:5:7::1").err);
  EXPECT_FALSE(converse({framed(20, word(0x25))}, "::ffff:10.9.9.9").err);
  EXPECT_EQ(created, defaultCharacterBurst + 2);
}

// The addresses of one /24 share a few addresses' worth; so do the /64s of
// one /48, whichever /56 they are in.
TEST_F(Login, TheNetworksAroundAnAddressShareABudgetOfSeveralAddresses) {
  services->characterBudget =
      std::make_shared<addressBudget>(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
  // The number fills the last byte of the IPv4 address, and the upper byte of the fourth IPv6
  // group, so each value lands in a different /56 of the same /48.
  for (const char* form : {"10.7.7.{}", "2001:db8:9:{}00::1"}) {
    SCOPED_TRACE(form);
    const std::uint32_t before = created;
    int refused = 0;
    for (int i = 0; i < 12; ++i) {
      // Each address asks once more than its own burst, so it would meet its own limit even if the
      // network's share had room.
      for (std::uint32_t k = 0; k <= defaultCharacterBurst; ++k) {
        const outcome o = converse({framed(20, word(0x25))}, fmt::format(fmt::runtime(form), i + 1));
        refused += is(o.err, defaultCharacterBudgetSpent()) ? 1 : 0;
      }
    }
    // The network as a whole gets addressSiteShare bursts, however many of its addresses ask.
    EXPECT_EQ(created - before, addressSiteShare * defaultCharacterBurst);
    EXPECT_EQ(refused, 12 * static_cast<int>(defaultCharacterBurst + 1) -
                           static_cast<int>(addressSiteShare * defaultCharacterBurst));
  }
}

// The server's ceiling on characters without a password stands above every
// address's budget: once spent, a fresh address is refused as a spent
// budget is, and nothing is stored, until it refills.
TEST_F(Login, DefaultCharactersStopAtTheServersCeilingAndComeBackAtItsRate) {
  services->characterBudget =
      std::make_shared<addressBudget>(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
  // Three creations at once and one more for each minute, counted over all addresses together.
  services->passwordlessCharacters = std::make_shared<rateCeiling>(clk, 3, std::chrono::minutes(1), "ceiling");
  const auto players = [this] { return db->queryValue<std::int64_t>("SELECT COUNT(*) FROM players")->value_or(-1); };
  // The second number of the address changes, so the callers share no /24 and the ceiling is what
  // refuses them.
  const auto list = [this](int n) { return converse({framed(20, word(0x25))}, fmt::format("10.{}.0.1", n)); };
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(list(i).err) << i;
  const std::int64_t before = players();
  for (int i = 3; i < 10; ++i) {
    const outcome o = list(i);
    EXPECT_TRUE(is(o.err, defaultCharacterBudgetSpent())) << i << ": " << o.err.message();
    EXPECT_TRUE(o.written.empty()) << i;
  }
  EXPECT_EQ(players(), before);
  EXPECT_EQ(created, 3u);
  // After 59 seconds nothing has come back; at 60 exactly one creation has, so the next address is
  // refused again.
  clk.advance(std::chrono::seconds(59));
  EXPECT_TRUE(is(list(20).err, defaultCharacterBudgetSpent()));
  clk.advance(std::chrono::seconds(1));
  EXPECT_FALSE(list(20).err);
  EXPECT_TRUE(is(list(21).err, defaultCharacterBudgetSpent()));
  // Without an address budget the ceiling still holds.
  services->characterBudget = nullptr;
  clk.advance(std::chrono::minutes(1));
  EXPECT_FALSE(list(22).err);
  EXPECT_TRUE(is(list(22).err, defaultCharacterBudgetSpent()));
  // Three from the start and one for each of the two minutes that passed.
  EXPECT_EQ(created, 5u);
}

TEST_F(Login, AConnectionThatSendsNoPacketForTheIdleLimitIsClosed) {
  services->idle = std::make_shared<idleCloser>(clk, loginIdleLimit);
  // A seed request, then silence with the connection held open.
  auto conn = std::make_shared<scriptedConn>(std::vector<bytes>{framed(20, word(0x22))}, "10.1.2.3", true);
  std::shared_ptr<const loginServices> s = services;
  auto f = asio::co_spawn(net.context(), loginHandler(s)(conn), asio::use_future);
  // The clock may move only after the seed reply has arrived. Moving it earlier could pass the
  // limit before the conversation is being watched.
  for (int i = 0; i < 1000 && conn->written().size() < 56; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(conn->written().size(), 56u);
  EXPECT_EQ(services->idle->size(), 1u);
  clk.advance(loginIdleLimit);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The limit appears in the error as one minute.
  EXPECT_EQ(f.get().message(), "login connection idle for 1m0s");
  EXPECT_TRUE(conn->closed());
  // A closed connection must also leave the idle closer, or its entries would pile up.
  EXPECT_EQ(services->idle->size(), 0u);
}

TEST_F(Login, AStopClosesTheConnectionAndTheConversationEndsWithTheClosedConnectionError) {
  services->tasks = newServiceTasks();
  // The stop is complete before the conversation starts, so the handler meets tasks that have
  // already ended. It must close the connection instead of serving it.
  services->tasks->stopping().close();
  ASSERT_TRUE(services->tasks->done().waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  auto conn = std::make_shared<scriptedConn>(std::vector<bytes>{framed(20, word(0x22))});
  std::shared_ptr<const loginServices> s = services;
  auto f = asio::co_spawn(net.context(), loginHandler(s)(conn), asio::use_future);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get() == closedConnection());
  EXPECT_TRUE(conn->closed());
  // The seed request was already waiting, yet it gets no answer.
  EXPECT_TRUE(conn->written().empty());
}

}  // namespace
}  // namespace qv
