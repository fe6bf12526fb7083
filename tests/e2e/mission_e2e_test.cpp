// Missions with the real executable: a player of the later client layout at
// a missionBooth asks for a mission, accepts the offer (the key and the journal come
// back, the mission is stored), walks into the entrance with the key and
// rejoins inside the mission world, whose passage doors and objective it is shown, and
// where it is again after a restart. Inside the registered mission scene a
// move out of the rooms is put back, for the mover and for those who see it.
#include "database/sql.hpp"
#include "world_e2e.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t missionSeeker = 7;
constexpr std::uint32_t missionWatcher = 8;
constexpr std::uint32_t missionBooth = 3221226241;  // on 705 at (480, 16, 380); its entrance at (600, 16, 600)
constexpr std::uint32_t missionOfferType = 0x5C436609;
constexpr std::uint32_t missionAcceptanceType = 0x291F361B;
constexpr std::uint32_t keyAddedType = 0x052E2F0C;
constexpr std::uint32_t journalType = 0x465A4061;
constexpr std::uint32_t missionWalkType = 0x54111123;
constexpr std::uint32_t missionWalkAction = 1;
constexpr std::uint16_t missionSystemPacket = 1;
constexpr std::uint32_t missionRedirect = 0x3C;
constexpr std::uint32_t firstMissionWorld = 65536;
constexpr std::uint32_t doorType = 0x365A5071;
constexpr std::uint32_t doorStatusType = 0x4C7D403B;
constexpr std::uint32_t worldItemType = 0x3B11256F;

std::string missionBE16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// A later-layout message from the seeker.
packetBytes missionLaterFrame(std::uint32_t type, const std::string& body) {
  return laterFrame(type, missionSeeker, body);
}
// The request (kind 4, seed 0) or the acceptance (kind 2 with the offered
// seed) of a mission of difficulty 6 with the sliders at 0.
std::string missionRequestBody(std::uint8_t kind, std::uint32_t seed) {
  return std::string{char(kind), char(6)} + std::string(6, '\0') + be32(seed) + '\x01' + be32(56001) +
         be32(missionBooth) + '\0';
}
// A walk forward from (x, y, z) facing +z, in the later 17-byte record.
std::string missionWalkBody(float x, float y, float z) {
  return std::string(1, char(missionWalkAction)) + missionBE16(std::uint16_t(x * 8)) +
         missionBE16(std::uint16_t(y * 16)) + missionBE16(std::uint16_t(z * 8)) + missionBE16(0) + missionBE16(0) +
         missionBE16(0) + missionBE16(16384) + missionBE16(0);
}

struct MissionE2E : worldE2E {
  void seed() {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeCharacter(*db, missionSeeker, "Seeker", "satchel",
                   {{"playfield", 705},
                    {"position_x", 480},
                    {"position_y", 16},
                    {"position_z", 380},
                    {"rotation_w", 1},
                    {"level", 10},
                    {"profession", 1},
                    {"appearance_breed", 1},
                    {"health", 500}});
    ASSERT_FALSE(db->exec("UPDATE players SET credits=1000 WHERE id=?", missionSeeker));
    ASSERT_FALSE(db->close());
  }
  // What the seeker was sent on accepting the offer (up to the journal) and
  // the picture of the mission world it rejoined in.
  struct missionEntry {
    std::vector<packetBytes> accepted, picture;
  };
  // Accepts a mission at the booth, walks into its world and rejoins there
  // once, so that the stop stores the seeker inside it.
  void acceptAndEnter(missionEntry* entry = nullptr) {
    gameClient c = enterAs(missionSeeker, "Seeker", "satchel");
    ASSERT_FALSE(c.send(missionLaterFrame(missionOfferType, missionRequestBody(4, 0))));
    const auto offer = readLater(c, missionOfferType);
    ASSERT_FALSE(offer.empty());
    const std::uint32_t seed = getBE32(offer.back(), 29 + 8);
    ASSERT_NE(seed, 0u) << "an offer, not a refusal";
    ASSERT_FALSE(c.send(missionLaterFrame(missionAcceptanceType, missionRequestBody(2, seed))));
    auto accepted = readLater(c, journalType);
    walkIn(c);
    c.close();
    gameClient inside = joinWorld(missionSeeker, laterLayoutMark);
    auto picture = readLater(inside, gameTimeMessage);
    ASSERT_FALSE(picture.empty());
    ASSERT_EQ(laterAbout(picture.front()), firstMissionWorld);
    inside.close();
    if (entry) *entry = {std::move(accepted), std::move(picture)};
  }
  // The seeker inside its mission world, stored by a stop, and the watcher
  // stored outside.
  void enteredWithWatcherOutside() {
    seed();
    {
      auto db = openWorld();
      ASSERT_TRUE(db);
      storeOutside(*db, missionWatcher, "Watcher", "lantern", 470);
      ASSERT_FALSE(db->close());
    }
    start();
    acceptAndEnter();
    stop();
  }
  // Lists, selects and joins a player as a later-layout client, reads its
  // picture and says it is ready.
  gameClient enterAs(std::uint32_t id, const std::string& name, const std::string& password) {
    list(name, password);
    select(id);
    gameClient c = joinWorld(id, laterLayoutMark);
    (void)readLater(c, gameTimeMessage, id);
    EXPECT_FALSE(c.send(laterFrame(characterReadyMessage, id, "")));
    return c;
  }
  gameClient enter() {
    list("Seeker", "satchel");
    select(missionSeeker);
    return joinWorld(missionSeeker, laterLayoutMark);
  }
  // The messages up to and including the first of `type` about `about`.
  std::vector<packetBytes> readLater(gameClient& c, std::uint32_t type, std::uint32_t about = missionSeeker) {
    std::vector<packetBytes> out;
    for (;;) {
      auto p = c.readPacket(30s);
      if (!p || p->empty()) {
        ADD_FAILURE() << "no message " << std::hex << type << ": " << (p ? "stream ended" : p.error().message()) << "\n"
                      << server->output();
        return out;
      }
      if (!isGame(*p)) continue;
      out.push_back(*p);
      if (laterType(*p) == type && laterAbout(*p) == about) return out;
    }
  }
  // A player standing at `x` outside, in the booth's playfield.
  static void storeOutside(database& db, std::uint32_t id, const std::string& name, const std::string& password,
                           int x) {
    storeCharacter(db, id, name, password,
                   {{"playfield", 705},
                    {"position_x", x},
                    {"position_y", 16},
                    {"position_z", 380},
                    {"rotation_w", 1},
                    {"level", 10},
                    {"profession", 1},
                    {"appearance_breed", 1}});
  }
  // Puts player `id` where the seeker is stored.
  static void placeWithSeeker(database& db, std::uint32_t id) {
    ASSERT_FALSE(
        db.exec("UPDATE characters SET (playfield, position_x, position_y, position_z) = "
                "(SELECT playfield, position_x, position_y, position_z FROM characters WHERE id = ?) "
                "WHERE id = ?",
                missionSeeker, id));
  }
  // Walks at the entrance until the redirect to the mission world comes.
  void walkIn(gameClient& c) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server->output();
      ASSERT_FALSE(c.send(missionLaterFrame(missionWalkType, missionWalkBody(600, 16, 600))));
      for (;;) {
        auto p = c.readPacket(1s);
        if (!p) break;
        ASSERT_FALSE(p->empty()) << server->output();
        if (getBE16(*p, 2) == missionSystemPacket && p->size() >= 24 && getBE32(*p, 16) == missionRedirect) return;
      }
    }
  }
  // The passage doors a picture shows: each door object followed by its
  // status, shown open.
  static std::size_t shownDoors(const std::vector<packetBytes>& picture) {
    std::size_t doors = 0;
    for (std::size_t i = 0; i < picture.size(); ++i) {
      if (laterType(picture[i]) != doorType) continue;
      EXPECT_LT(i + 1, picture.size());
      if (i + 1 == picture.size()) break;
      const packetBytes& status = picture[i + 1];
      EXPECT_EQ(laterType(status), doorStatusType);
      EXPECT_EQ(laterAbout(status), laterAbout(picture[i]));
      EXPECT_EQ(status[29 + 5], 1) << "open";
      ++doors;
    }
    return doors;
  }
  // The world items a picture shows.
  static std::vector<std::uint32_t> shownItems(const std::vector<packetBytes>& picture) {
    std::vector<std::uint32_t> out;
    for (const auto& p : picture)
      if (laterType(p) == worldItemType) out.push_back(laterAbout(p));
    return out;
  }
  int count(database& db, const std::string& sql) {
    auto n = db.queryValue<int>(sql);
    EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().message());
    return n && *n ? **n : -1;
  }
};

TEST_F(MissionE2E, AnAcceptedMissionIsStoredEnteredWithItsKeyAndRejoinedAfterARestart) {
  seed();
  start();
  missionEntry entry;
  ASSERT_NO_FATAL_FAILURE(acceptAndEnter(&entry));
  bool keyAdded = false;
  for (const auto& p : entry.accepted) keyAdded = keyAdded || laterType(p) == keyAddedType;
  EXPECT_TRUE(keyAdded);
  const auto& picture = entry.picture;
  EXPECT_EQ(laterType(picture.front()), playfieldMessage);
  const std::size_t doors = shownDoors(picture);
  EXPECT_GE(doors, 1u) << "its doors are shown";
  const auto objective = shownItems(picture);
  EXPECT_EQ(objective.size(), 1u) << "its objective is shown";
  stop();

  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM missions WHERE owner_id=7 AND world_id=65536"), 1);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM mission_keys k JOIN missions m ON m.id=k.mission_id"), 1);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM mission_doors"), static_cast<int>(doors));
    EXPECT_EQ(count(*db, "SELECT count(*) FROM mission_encounters"), 2);
    if (!objective.empty()) {
      EXPECT_EQ(count(*db,
                      "SELECT count(*) FROM missions m JOIN item_locations l ON l.item_id=m.objective_id AND "
                      "l.mission_id=m.id WHERE m.objective_id=" +
                          std::to_string(objective.front())),
                1);
    }
    EXPECT_EQ(count(*db, "SELECT playfield FROM characters WHERE id=7"), 65536);
    EXPECT_EQ(count(*db, "SELECT credits FROM players WHERE id=7"), 990);
    ASSERT_FALSE(db->close());
  }

  start();
  gameClient again = enter();
  const auto rejoined = readLater(again, gameTimeMessage);
  ASSERT_FALSE(rejoined.empty());
  EXPECT_EQ(laterType(rejoined.front()), playfieldMessage);
  EXPECT_EQ(laterAbout(rejoined.front()), firstMissionWorld);
  EXPECT_EQ(shownDoors(rejoined), doors) << "the stored doors after a restart";
  EXPECT_EQ(shownItems(rejoined), objective) << "the stored objective after a restart";
  again.close();
}

// An owner without a password that expires takes its mission world with it;
// another player stored inside goes out by the mission's entrance in the same
// commit, so that start and the ones after it succeed.
TEST_F(MissionE2E, AnExpiredOwnersWorldSendsThoseInsideToItsEntranceAndTheStartsSucceed) {
  ASSERT_NO_FATAL_FAILURE(enteredWithWatcherOutside());
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    placeWithSeeker(*db, missionWatcher);
    // The seeker as a visitor absent for 40 days of the world's running time;
    // the watcher was in the world a day ago.
    ASSERT_FALSE(db->exec("UPDATE characters SET password_salt = x'', password_hash = x'' WHERE id = 7"));
    ASSERT_FALSE(db->exec("UPDATE world SET running_seconds = 100 * 86400 WHERE id = 1"));
    ASSERT_FALSE(db->exec("UPDATE players SET present_at = 60 * 86400 WHERE id = 7"));
    ASSERT_FALSE(db->exec("UPDATE players SET present_at = 99 * 86400 WHERE id = 8"));
    EXPECT_EQ(count(*db, "SELECT playfield FROM characters WHERE id=8"), static_cast<int>(firstMissionWorld));
    ASSERT_FALSE(db->close());
  }
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(server->waitForOutput("Moved 1 characters out of the mission worlds of expired characters"))
      << server->output();
  ASSERT_NO_FATAL_FAILURE(stop());
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM characters WHERE id=7"), 0);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM missions"), 0);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM mission_keys"), 0);
    EXPECT_EQ(count(*db, "SELECT playfield FROM characters WHERE id=8"), 705);
    // 2.5 m out from the entrance at (600, 16, 600).
    EXPECT_EQ(count(*db,
                    "SELECT count(*) FROM characters WHERE id=8 AND abs(position_x - 600) <= 3 "
                    "AND abs(position_z - 600) <= 3 AND return_door = 0"),
              1);
    ASSERT_FALSE(db->close());
  }
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(stop());
}

TEST_F(MissionE2E, AMoveOutOfTheMissionRoomsIsPutBackForTheMoverAndForThoseWhoSeeIt) {
  constexpr std::uint32_t movementMessage = 0x54111123;
  constexpr std::uint32_t walkForward = 1, correction = 148;
  ASSERT_NO_FATAL_FAILURE(enteredWithWatcherOutside());

  // The watcher stands where the seeker was stored inside the mission world.
  float x = 0, y = 0, z = 0;
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    placeWithSeeker(*db, missionWatcher);
    ASSERT_FALSE(db->forEach(
        "SELECT position_x, position_y, position_z FROM characters WHERE id = ?",
        [&](const statement& r) -> error {
          double px = 0, py = 0, pz = 0;
          if (error err = r.scan(px, py, pz)) return err;
          x = float(px), y = float(py), z = float(pz);
          return {};
        },
        missionSeeker));
    EXPECT_EQ(count(*db, "SELECT playfield FROM characters WHERE id=8"), static_cast<int>(firstMissionWorld));
    ASSERT_FALSE(db->close());
  }
  start();
  list("Seeker", "satchel");
  list("Watcher", "lantern");
  gameClient mover = enterReady(missionSeeker);
  gameClient watcher = enterReady(missionWatcher);
  (void)readUntil(mover, characterMessage, missionWatcher);

  // Far out of every room of the scene: the seeker stays where it stood.
  const auto f32 = [](float v) { return be32(std::bit_cast<std::uint32_t>(v)); };
  const std::string away =
      be32(walkForward) + f32(x + 400) + f32(y) + f32(z) + f32(0) + f32(0) + f32(0) + f32(1) + f32(0);
  ASSERT_FALSE(mover.send(gameFrame(movementMessage, missionSeeker, away)));
  const auto floatAt = [](const packetBytes& p, std::size_t at) { return std::bit_cast<float>(getBE32(p, at)); };
  const auto own = readUntil(mover, movementMessage, missionSeeker);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(getBE32(own.back(), 36), correction);
  EXPECT_NEAR(floatAt(own.back(), 40), x, 0.05);
  EXPECT_NEAR(floatAt(own.back(), 48), z, 0.05);

  const auto seen = readUntil(watcher, movementMessage, missionSeeker);
  ASSERT_FALSE(seen.empty());
  for (const auto& p : seen) {
    if (!is(p, movementMessage, missionSeeker)) continue;
    EXPECT_EQ(getBE32(p, 36), walkForward);
    EXPECT_NEAR(floatAt(p, 40), x, 0.05) << "never the place outside the rooms";
    EXPECT_NEAR(floatAt(p, 48), z, 0.05);
  }
  mover.close();
  watcher.close();
}

constexpr std::uint32_t abandonType = 0x212C487A;
constexpr std::uint32_t missionStateType = 0x5F2E1B19;
constexpr std::uint32_t actionType = 0x5E477770;
constexpr std::uint32_t teleportType = 0x43197D22;
constexpr std::uint32_t useType = 0x52526858;
constexpr std::uint32_t statType = 0x2B333D6E;

struct MissionEndE2E : MissionE2E {
  // The stored mission of the seeker and its first key's id.
  std::uint32_t storedMission() {
    auto db = openWorld();
    EXPECT_TRUE(db);
    const int id = count(*db, "SELECT id FROM missions WHERE owner_id=7");
    EXPECT_FALSE(db->close());
    return static_cast<std::uint32_t>(id);
  }
  // The seeker and the watcher inside the seeker's mission world, and a third
  // player outside in the exterior's zone who banks a copied key: three zones
  // hold a part of the mission. Returns the mission and the banked key.
  std::pair<std::uint32_t, std::uint32_t> seedThreeZones() {
    enteredWithWatcherOutside();
    const std::uint32_t mission = storedMission();
    EXPECT_GT(mission, 0u);
    auto db = openWorld();
    EXPECT_TRUE(db);
    placeWithSeeker(*db, missionWatcher);
    storeOutside(*db, 9, "Teller", "ledger", 460);
    const auto bankedKey = static_cast<std::uint32_t>(count(*db, "SELECT last_item_id FROM world WHERE id=1")) + 1;
    EXPECT_FALSE(db->exec("UPDATE world SET last_item_id=? WHERE id=1", bankedKey));
    EXPECT_FALSE(
        db->exec("INSERT INTO items (id, type, template, quality, count) VALUES (?, 51053, 28577, 1, 1)", bankedKey));
    EXPECT_FALSE(db->exec("INSERT INTO item_locations (item_id, bank_player_id, slot) VALUES (?, 9, 3)", bankedKey));
    EXPECT_FALSE(db->exec("INSERT INTO mission_keys (item_id, mission_id) VALUES (?, ?)", bankedKey, mission));
    EXPECT_FALSE(db->close());
    return {mission, bankedKey};
  }
  // Sends the seeker's abandon of `mission`.
  static void abandon(gameClient& seeker, std::uint32_t mission) {
    ASSERT_FALSE(seeker.send(
        missionLaterFrame(abandonType, be32(1) + be32(5) + be32(56003) + be32(mission) + be32(0) + be32(0))));
  }
  // Sends the seeker's abandon of `mission` and reads the answers of a
  // retirement: what the seeker is told up to the abandon's confirmation
  // (answered), then the move out of the seeker and of the watcher.
  std::vector<packetBytes> abandonAndMoveOut(gameClient& seeker, gameClient& watcher, std::uint32_t mission) {
    abandon(seeker, mission);
    auto told = readLater(seeker, abandonType, missionSeeker);
    EXPECT_FALSE(told.empty());
    EXPECT_EQ(told.empty() ? 0 : laterWord(told.back(), 3), mission);
    EXPECT_FALSE(readLater(seeker, teleportType, missionSeeker).empty()) << "the seeker moved out";
    EXPECT_FALSE(readLater(watcher, teleportType, missionWatcher).empty()) << "the watcher moved out";
    return told;
  }
  // Every row the retirement would change, as one text.
  std::string retirementRows(database& db) {
    std::string rows;
    for (const char* sql :
         {"SELECT group_concat(id || ':' || completed, ',') FROM (SELECT * FROM missions ORDER BY id)",
          "SELECT group_concat(item_id || ':' || mission_id, ',') FROM (SELECT * FROM mission_keys ORDER BY item_id)",
          "SELECT group_concat(id, ',') FROM (SELECT id FROM items ORDER BY id)",
          "SELECT group_concat(item_id || ':' || coalesce(player_id, '') || ':' || coalesce(bank_player_id, '') || ':' "
          "|| slot, ',') FROM (SELECT * FROM item_locations ORDER BY item_id)",
          "SELECT group_concat(id || ':' || playfield, ',') FROM (SELECT * FROM characters ORDER BY id)"}) {
      auto v = db.queryValue<std::string>(sql);
      EXPECT_TRUE(v) << sql;
      rows += (v && *v ? **v : std::string("-")) + "\n";
    }
    return rows;
  }
};

TEST_F(MissionEndE2E, AnAbandonTakesTheKeysOfEveryZoneMovesThePlayersInsideOutAndDeletesTheRowsTogether) {
  const auto [mission, bankedKey] = seedThreeZones();
  ASSERT_FALSE(HasFailure());
  start();
  gameClient seeker = enterAs(missionSeeker, "Seeker", "satchel");
  gameClient watcher = enterAs(missionWatcher, "Watcher", "lantern");
  const auto told = abandonAndMoveOut(seeker, watcher, mission);
  bool keyTaken = false;
  for (const auto& p : told)
    keyTaken = keyTaken || (laterType(p) == actionType && laterWord(p, 0) == 112 && laterWord(p, 1) == 104);
  EXPECT_TRUE(keyTaken) << "action 112 for the key";
  seeker.close();
  watcher.close();
  stop();

  auto db = openWorld();
  ASSERT_TRUE(db);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM missions"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM mission_keys"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM mission_doors"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM items WHERE id IN (" + std::to_string(mission) + "," +
                           std::to_string(bankedKey) + ")"),
            0)
      << "the key in another zone's bank went in the same transaction";
  EXPECT_EQ(count(*db, "SELECT count(*) FROM characters WHERE id IN (7, 8) AND playfield=705"), 2);
  ASSERT_FALSE(db->close());
}

// The retirement's batch refused by the database (a trigger stands in for a
// full disk or a damaged row): no zone applies its part and no row changes;
// once the refusal is gone the same abandon retires the mission from the
// zones as they were kept.
TEST_F(MissionEndE2E, ARefusedBatchLeavesEveryZoneAndTheDatabaseAsTheyWere) {
  const auto [mission, bankedKey] = seedThreeZones();
  ASSERT_FALSE(HasFailure());
  std::string before;
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    ASSERT_FALSE(
        db->exec("CREATE TRIGGER refuse_retirement BEFORE DELETE ON missions "
                 "BEGIN SELECT RAISE(ABORT, 'retirement refused for the test'); END"));
    before = retirementRows(*db);
    ASSERT_FALSE(db->close());
  }
  start();
  {
    gameClient seeker = enterAs(missionSeeker, "Seeker", "satchel");
    gameClient watcher = enterAs(missionWatcher, "Watcher", "lantern");
    abandon(seeker, mission);
    // Nothing applied: the key stays, nobody is moved, no answer. The failed
    // request ends the seeker's connection, as any failed request does.
    const auto quietUntil = std::chrono::steady_clock::now() + 3s;
    bool ended[2] = {false, false};
    while (std::chrono::steady_clock::now() < quietUntil) {
      for (int i = 0; i < 2; ++i) {
        if (ended[i]) continue;
        auto p = (i == 0 ? seeker : watcher).readPacket(200ms);
        if (!p) continue;
        if (p->empty()) {
          ended[i] = true;
          continue;
        }
        if (!isGame(*p)) continue;
        EXPECT_FALSE(laterType(*p) == actionType && laterWord(*p, 0) == 112) << "a key taken";
        EXPECT_NE(laterType(*p), teleportType) << "a player moved out";
        EXPECT_FALSE(laterType(*p) == abandonType && laterAbout(*p) == missionSeeker) << "the abandon confirmed";
      }
    }
    EXPECT_FALSE(ended[1]) << "the watcher stays connected";
    EXPECT_NE(server->output().find("retirement refused for the test"), std::string::npos) << server->output();
    seeker.close();
    watcher.close();
  }
  stop();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    EXPECT_EQ(retirementRows(*db), before);
    ASSERT_FALSE(db->exec("DROP TRIGGER refuse_retirement"));
    ASSERT_FALSE(db->close());
  }

  start();
  gameClient seeker = enterAs(missionSeeker, "Seeker", "satchel");
  gameClient watcher = enterAs(missionWatcher, "Watcher", "lantern");
  ASSERT_FALSE(abandonAndMoveOut(seeker, watcher, mission).empty());
  seeker.close();
  watcher.close();
  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM missions"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM mission_keys"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM items WHERE id=" + std::to_string(bankedKey)), 0);
  ASSERT_FALSE(db->close());
}

TEST_F(MissionEndE2E, TheObjectiveHandedInAtTheBoothPaysCreditsAndCompletesTheMission) {
  seed();
  start();
  acceptAndEnter();
  stop();
  const std::uint32_t mission = storedMission();
  int objective = 0;
  {
    // The seeker picked the objective up and walked back to the booth.
    auto db = openWorld();
    ASSERT_TRUE(db);
    objective = count(*db, "SELECT objective_id FROM missions WHERE id=" + std::to_string(mission));
    ASSERT_GT(objective, 0);
    ASSERT_FALSE(
        db->exec("UPDATE item_locations SET mission_id=NULL, player_id=7, slot=70, position_x=0, "
                 "position_y=0, position_z=0 WHERE item_id=?",
                 objective));
    ASSERT_FALSE(
        db->exec("UPDATE characters SET playfield=705, position_x=480, position_y=16, position_z=380 "
                 "WHERE id=7"));
    ASSERT_FALSE(db->close());
  }
  start();
  gameClient c = enterAs(missionSeeker, "Seeker", "satchel");
  // Slot 70 is 54 in the later layout.
  ASSERT_FALSE(c.send(missionLaterFrame(useType, be32(0) + be32(1) + be32(5) + be32(0) + be32(characterIdentity) +
                                                     be32(missionSeeker) + be32(104) + be32(54) + be32(56001) +
                                                     be32(missionBooth))));
  const auto told = readLater(c, missionStateType, missionSeeker);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(laterWord(told.back(), 2), mission);
  EXPECT_EQ(laterWord(told.back(), 3), 2u) << "completed";
  std::optional<std::uint32_t> answer, credits;
  for (const auto& p : told) {
    if (laterType(p) == useType && !answer) answer = laterWord(p, 0);
    if (laterType(p) == statType && laterWord(p, 0) == 61) credits = laterWord(p, 1);
  }
  EXPECT_EQ(answer, 1u);
  ASSERT_TRUE(credits);
  EXPECT_GT(*credits, 990u);
  c.close();
  stop();

  auto db = openWorld();
  ASSERT_TRUE(db);
  EXPECT_EQ(count(*db, "SELECT completed FROM missions WHERE id=" + std::to_string(mission)), 1);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM mission_keys"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM items WHERE id=" + std::to_string(objective)), 0);
  EXPECT_EQ(count(*db, "SELECT credits FROM players WHERE id=7"), static_cast<int>(*credits));
  ASSERT_FALSE(db->close());
}

TEST_F(MissionEndE2E, AMissionThatRanOutWhileTheServerWasDownIsRetiredAtStart) {
  seed();
  start();
  acceptAndEnter();
  stop();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->exec("UPDATE missions SET expires_at='2001' || substr(expires_at, 5)"));
    ASSERT_FALSE(db->close());
  }
  start();
  // Retired at start, or by the world's first expiry pass: a seeker who
  // still joins inside is moved out.
  gameClient c = enter();
  const auto picture = readLater(c, gameTimeMessage, missionSeeker);
  ASSERT_FALSE(picture.empty());
  if (laterAbout(picture.front()) == firstMissionWorld) {
    ASSERT_FALSE(c.send(missionLaterFrame(characterReadyMessage, "")));
    (void)readLater(c, teleportType, missionSeeker);
  }
  c.close();
  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM missions"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM mission_keys"), 0);
  EXPECT_EQ(count(*db, "SELECT playfield FROM characters WHERE id=7"), 705);
  ASSERT_FALSE(db->close());
}

// Players who each send the removal of their accepted mission and close the
// connection at once: every removal is carried out, however the leave and
// the directory's answer meet.
TEST_F(MissionEndE2E, RemovalsSentRightBeforeTheCloseAreAllCarriedOut) {
  constexpr std::uint32_t first = 20;
  constexpr std::uint32_t leavers = 10;
  const auto name = [](std::uint32_t id) { return "Leaver" + std::string(1, static_cast<char>('A' + id - first)); };
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (std::uint32_t id = first; id < first + leavers; ++id) {
      storeOutside(*db, id, name(id), "hasty", static_cast<int>(475 + id - first));
      ASSERT_FALSE(db->exec("UPDATE players SET credits=1000 WHERE id=?", id));
    }
    ASSERT_FALSE(db->close());
  }
  start();
  for (std::uint32_t id = first; id < first + leavers; ++id) {
    gameClient c = enterAs(id, name(id), "hasty");
    ASSERT_FALSE(c.send(laterFrame(missionOfferType, id, missionRequestBody(4, 0))));
    const auto offer = readLater(c, missionOfferType, id);
    ASSERT_FALSE(offer.empty());
    const std::uint32_t seed = getBE32(offer.back(), 29 + 8);
    ASSERT_NE(seed, 0u) << "an offer, not a refusal";
    ASSERT_FALSE(c.send(laterFrame(missionAcceptanceType, id, missionRequestBody(2, seed))));
    ASSERT_FALSE(readLater(c, journalType, id).empty());
    c.close();
  }
  stop();
  std::map<std::uint32_t, std::uint32_t> missions;  // by owner
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (std::uint32_t id = first; id < first + leavers; ++id)
      missions[id] =
          static_cast<std::uint32_t>(count(*db, "SELECT id FROM missions WHERE owner_id=" + std::to_string(id)));
    EXPECT_EQ(count(*db, "SELECT count(*) FROM mission_keys"), static_cast<int>(leavers));
    ASSERT_FALSE(db->close());
  }

  start();
  std::vector<gameClient> players;
  for (std::uint32_t id = first; id < first + leavers; ++id) players.push_back(enterAs(id, name(id), "hasty"));
  for (std::uint32_t id = first; id < first + leavers; ++id) {
    gameClient& c = players[id - first];
    ASSERT_FALSE(
        c.send(laterFrame(abandonType, id, be32(1) + be32(5) + be32(56003) + be32(missions[id]) + be32(0) + be32(0))));
    // The close right behind it; the socket stays readable, so that the
    // server's writes meanwhile do not reset the connection.
    c.closeSending();
  }
  for (gameClient& c : players) (void)c.readToEnd(60s);
  // Each player has left the world (after what it sent ran).
  for (std::uint32_t id = first; id < first + leavers; ++id)
    EXPECT_TRUE(server->waitForOutput("Player disconnected: \"" + name(id) + "\"")) << server->output();
  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM missions"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM mission_keys"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM items WHERE type=51053"), 0) << "no key item is left";
  ASSERT_FALSE(db->close());
}

}  // namespace
}  // namespace qv::testing
