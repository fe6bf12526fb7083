// A mission retired across zones over real zone tasks and a real database:
// the owner's zone, a key holder's zone and the mission world's zone take
// part. One zone failing to prepare its part leaves every zone and every
// row as they were; once that zone can prepare again, the same abandon
// retires the mission everywhere.
#include "simulation/mission_coordinator.hpp"

#include "assets/embedded_fs.hpp"
#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "geometry/scene_geometry.hpp"
#include "items/inventory.hpp"
#include "mission_rules/handlers.hpp"
#include "mission_rules/mission_offers.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_types.hpp"
#include "session/zone_transfer.hpp"
#include "simulation/world_directory.hpp"
#include "stats/stats.hpp"
#include "support/scripted_conn.hpp"
#include "world/character_stats.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/world_runtime.hpp"

#include "../database/world_fixture.hpp"
#include "../world/runtime_support.hpp"
#include "../world/zone_fn.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qv {
namespace {

// The owner and the insider start in the same zone and the key holder in another. With the mission
// world that makes three zones, so a retirement can't be carried out inside one of them.
constexpr std::uint32_t coordinatedOwner = 7, coordinatedInsider = 8, coordinatedKeyHolder = 9;
constexpr std::uint32_t coordinatedExterior = 705, coordinatedKeyPlayfield = 4002;
constexpr std::uint32_t coordinatedBooth = 3221226241;  // 705 at (480, 16, 380)
constexpr vec3 coordinatedBoothAt{480, 16, 380};
// The first test counts item rows of this type after the retirement, so the copy made in
// spreadMission must be stored with the same number.
constexpr std::uint32_t copiedKeyType = 51053, copiedKeyTemplate = 28577;

// The shipped content as the process-wide tables, and the shipped scene, read once.
std::shared_ptr<sceneGeometry> coordinatedGeometry() {
  // A function-local static is built once, by the first caller, and later tests share the result.
  // The lambda returns a pointer and has no way to return an error, so a failed load throws; the
  // next call would then try the load again.
  static const std::shared_ptr<sceneGeometry> geometry = [] {
    if (error err = loadGameData(embeddedFiles().sub("gamedata"))) throw std::runtime_error(err.message());
    auto g = readSceneGeometry(embeddedFiles().sub("assets"));
    if (!g) throw std::runtime_error(g.error().message());
    return *g;
  }();
  return geometry;
}

// The booth request (kind 4) or the acceptance of `seed` (kind 2) at the booth of 705.
std::vector<std::uint8_t> coordinatedBoothRequest(std::uint32_t id, std::uint8_t kind, std::uint32_t seed) {
  // The vector starts zeroed, so bytes not written below go out as 0. The last number starts at 33
  // and fills bytes 33 to 36, which leaves byte 37 at 0.
  std::vector<std::uint8_t> m(38);
  // Both messages share one layout; the kind picks the message type here and is written again at
  // byte 16.
  putU32(m, 0, kind == 4 ? missionOfferMessage : missionAcceptanceMessage);
  putU32(m, 4, characterIdentity);
  putU32(m, 8, id);
  m[16] = kind;
  m[17] = 6;
  // A booth request passes 0 here, while an acceptance passes the seed of the offer the booth has
  // just made.
  putU32(m, 24, seed);
  m[28] = 1;
  putU32(m, 29, 56001);
  putU32(m, 33, coordinatedBooth);
  return m;
}

std::vector<std::uint8_t> coordinatedAbandon(std::uint32_t id, std::uint32_t mission) {
  // The last number fills bytes 28 to 31, so bytes 32 to 39 stay 0.
  std::vector<std::uint8_t> m(40);
  putU32(m, 0, missionRemovalMessage);
  putU32(m, 4, characterIdentity);
  putU32(m, 8, id);
  putU32(m, 16, 1);
  putU32(m, 20, 5);
  putU32(m, 24, missionIdentity);
  putU32(m, 28, mission);
  return m;
}

// Builds two zones by hand, hands them to a running world and keeps the owner's client for the
// tests. Once SetUp has started the world, zone state is read and changed only through onZone,
// which runs the work as a request to the zone.
class MissionCoordinatorTest : public worldTest {
 public:
  void SetUp() override {
    worldTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so the failure has to be
    // checked here before its database is used.
    if (HasFatalFailure()) return;
    game.db = db;
    game.databaseWriter = world.writer;
    game.geometry = coordinatedGeometry();
    // The stat content is not owned by this pointer, so the deleter does nothing. It is taken
    // after coordinatedGeometry(), which loads the game data on its first call.
    game.statTables = std::shared_ptr<const statContent>(&gameStatContent(), [](const statContent*) {});
    // Zones are made from `game`, so its fields are filled in first. The mission world gets no
    // zone here; spreadMission looks it up in the running world after the acceptance.
    for (const std::uint32_t pf : {coordinatedExterior, coordinatedKeyPlayfield}) {
      parts[pf] = newZone(game, 0, {}, 0, {});
      parts[pf]->playfield = pf;
    }
    addPlayer(coordinatedOwner, coordinatedExterior, coordinatedBoothAt);
    addPlayer(coordinatedInsider, coordinatedExterior, {470, 16, 380});
    addPlayer(coordinatedKeyHolder, coordinatedKeyPlayfield, {100, 10, 100});
    // Writing straight into the character is possible only because the zones are not running yet.
    parts.at(coordinatedExterior)->characters.at(coordinatedOwner)->inventory->Credits = 1'000'000;
    // The script is empty, so the connection brings no messages of its own. The tests pass
    // requests to the handlers themselves and use the connection to see what was written to the
    // owner.
    ownerConn = std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{});
    ownerClient = readyClient(coordinatedOwner, ownerConn, true);
    parts.at(coordinatedExterior)->clients[coordinatedOwner] = ownerClient;
    // The zones move into the runtime, so `parts` must not be used from here on; the tests reach
    // them through zoneOf.
    auto made = newWorldRuntime(game, std::move(parts), {});
    ASSERT_TRUE(made) << made.error();
    rt = *made;
  }
  void TearDown() override {
    // The world stops before the base class tears down, since its zones share the database and its
    // writer. `rt` is null when SetUp ended early.
    if (rt) rt->stop();
    rt.reset();
    worldTest::TearDown();
  }

  // Creates the player twice, as database rows and as a character in its zone, because a
  // retirement changes both. The zone must already be in `parts`, or at() throws.
  void addPlayer(std::uint32_t id, std::uint32_t playfield, vec3 at) {
    ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, ?)", id, fmt::format("P{}", id),
                          playfield));
    ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", id));
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = fmt::format("P{}", id);
    c->playfield = playfield;
    c->position = at;
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = 10;
    c->profession = 1;
    c->stats = defaultCharacterStats(*game.statTables, 1);
    // The maximum is worked out from the character itself, so level, profession and stats are set
    // before it.
    c->health = maximumHealth(*game.statTables, *c);
    c->savedProfile.ID = id;
    c->inventory = box<playerInventory>::of();
    parts.at(playfield)->characters[id] = c;
  }

  std::shared_ptr<zoneRuntime> zoneOf(std::uint32_t playfield) {
    // A fresh snapshot is taken on each call, so zones that appeared after the start are found as
    // well. A failed snapshot or an unknown playfield gives null.
    auto snap = snapshot(*rt);
    EXPECT_TRUE(snap) << snap.error();
    if (!snap || !snap->zones.contains(playfield)) return nullptr;
    return snap->zones.at(playfield);
  }
  // Returns what `f` returned, once the zone has run it; that is why callers can capture locals by
  // reference and read them straight afterwards. A missing zone is an error too, so an
  // EXPECT_FALSE around the call catches it.
  error onZone(std::uint32_t playfield, std::function<error(server&)> f) {
    const auto zone = zoneOf(playfield);
    if (!zone) return errorf("no zone of {}", playfield);
    return sendZoneRequest(*zone, std::make_shared<zoneFn>(std::move(f)), false);
  }

  // The owner accepts a mission at the booth, a copy of its key lies in the
  // key holder's bank and the insider walks into the mission world: three
  // zones hold a part of it.
  acceptedMission spreadMission() {
    // Stays empty if any step of the acceptance fails. The function then returns a default
    // mission, which the tests reject by its id of 0.
    std::optional<acceptedMission> mission;
    EXPECT_FALSE(onZone(coordinatedExterior, [&](server& zone) -> error {
      if (error err = handleMissionOffers(zone, ownerClient, coordinatedBoothRequest(coordinatedOwner, 4, 0)))
        return err;
      if (!ownerClient->missionOffer) return error("no offer");
      // The acceptance must name the offer that the first request left on the client, so the seed
      // is read between the two calls.
      const std::uint32_t seed = ownerClient->missionOffer->offer.seed;
      if (error err = handleMissionAcceptance(zone, ownerClient, coordinatedBoothRequest(coordinatedOwner, 2, seed)))
        return err;
      const character& c = *zone.characters.at(coordinatedOwner);
      if (c.missions.empty() || !c.missions.front()) return error("not accepted");
      // Copied out of the zone, so the test's value stays usable after the retirement has removed
      // the mission there.
      mission = *c.missions.front();
      return {};
    }));
    if (!mission) return {};
    EXPECT_FALSE(onZone(coordinatedKeyPlayfield, [&](server& zone) -> error {
      character& c = *zone.characters.at(coordinatedKeyHolder);
      auto id = reserveItems(*zone.identities, zone.nextItem, 1);
      if (!id) return id.error();
      // The key goes into a copy of the inventory, which replaces the character's own only after
      // the item is stored. A failed write therefore leaves the character as it was.
      playerInventory inv = *c.inventory;
      inv.Bank.push_back(ownedItem{.ID = *id,
                                   .Type = copiedKeyType,
                                   .Template = copiedKeyTemplate,
                                   .Quality = 1,
                                   .Slot = 0,
                                   .Count = 1,
                                   .Ammo = 0});
      inv.LastID = *id;
      auto store = itemStoreOf(zone, c, inv);
      if (!store) return store.error();
      if (error err = writeItemStore(zone, std::move(*store))) return err;
      c.inventory = box<playerInventory>::of(std::move(inv));
      // The item is written above before this row ties it to the mission, so the key row names an
      // item that already exists.
      databaseWriteFn key([item = *id, m = mission->id](transaction& tx) {
        return tx.exec("INSERT INTO mission_keys (item_id, mission_id) VALUES (?, ?)", item, m);
      });
      return zone.databaseWriter.commit(key);
    }));
    EXPECT_FALSE(onZone(coordinatedExterior, [&](server& zone) -> error {
      character& c = *zone.characters.at(coordinatedInsider);
      // The destination is set on the character first, because transferPlayer is given no other
      // target.
      c.playfield = mission->world;
      c.position = {10, 2, 40};
      return transferPlayer(zone, c);
    }));
    // The transfer arrives in the mission world's zone on its own.
    const auto inside = zoneOf(mission->world);
    EXPECT_TRUE(inside);
    // Polls about once a millisecond for up to 5000 rounds, so a transfer that never arrives fails
    // the check below instead of hanging the test.
    for (int i = 0; i < 5000; ++i) {
      auto at = owner(*rt, coordinatedInsider);
      if (at && *at == inside) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The loop ends both on arrival and when its rounds run out, so the owner is looked up once
    // more to tell the two apart.
    auto at = owner(*rt, coordinatedInsider);
    EXPECT_TRUE(at && *at == inside) << "the insider reached the mission world";
    return *mission;
  }

  // Runs the retirement directly as a world operation, with the packet the owner's client would
  // have sent. `op` is captured by reference, which holds because operate hands back the result
  // before this function returns.
  error abandon(const acceptedMission& mission) {
    missionOperation op;
    op.zone = zoneOf(coordinatedExterior);
    op.packet = std::make_shared<zonePacket>(ownerClient, coordinatedAbandon(coordinatedOwner, mission.id));
    return operate(*rt, [&](worldCoordinator& coordinator) { return retireMissionAcrossZones(*rt, coordinator, op); });
  }

  // Every row a retirement would change, as one text.
  std::string rows() {
    std::string out;
    // The inner ORDER BY gives the rows a steady order, so two texts differ only when the rows do.
    for (const char* sql :
         {"SELECT group_concat(id || ':' || completed, ',') FROM (SELECT * FROM missions ORDER BY id)",
          "SELECT group_concat(item_id || ':' || mission_id, ',') FROM (SELECT * FROM mission_keys ORDER BY item_id)",
          "SELECT group_concat(id, ',') FROM (SELECT id FROM items ORDER BY id)",
          "SELECT group_concat(item_id || ':' || coalesce(player_id, '') || ':' || coalesce(bank_player_id, '') || "
          "':' || coalesce(slot, ''), ',') FROM (SELECT * FROM item_locations ORDER BY item_id)",
          "SELECT group_concat(id || ':' || playfield, ',') FROM (SELECT * FROM characters ORDER BY id)",
          "SELECT group_concat(id || ':' || present, ',') FROM (SELECT * FROM npcs ORDER BY id)",
          "SELECT (SELECT count(*) FROM mission_doors) || ':' || (SELECT count(*) FROM mission_encounters)"}) {
      auto v = db->queryValue<std::string>(sql);
      EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message());
      // group_concat over no rows gives NULL, written as "-". An empty missions table thus still
      // takes up a line, and the lines of two texts stay comparable.
      out += (v && *v ? **v : std::string("-")) + "\n";
    }
    return out;
  }

  // What a retirement would change in one zone, as one text: its characters
  // with where they stand, their items and journals, the zone's items and
  // placements, its missions and its mission world's remains.
  std::string zoneState(std::uint32_t playfield) {
    std::string out;
    EXPECT_FALSE(onZone(playfield, [&](server& zone) -> error {
      for (const auto& [id, c] : zone.characters) {
        if (!c) continue;
        // One entry per character: id 9 in 4002 with item 12 banked and no credits or missions
        // reads "9@4002 b12 c0;". Losing the banked key drops " b12" and changes the text.
        out += fmt::format("{}@{}", id, c->playfield);
        if (c->inventory) {
          for (const auto& i : c->inventory->Items) out += fmt::format(" i{}", i.ID);
          for (const auto& i : c->inventory->Bank) out += fmt::format(" b{}", i.ID);
          out += fmt::format(" c{}", c->inventory->Credits);
        }
        for (const auto& m : c->missions)
          if (m) out += fmt::format(" m{}", m->id);
        out += ";";
      }
      out += "\nitems";
      for (const auto& [id, r] : zone.items) out += fmt::format(" {}", id);
      out += "\nplaced";
      for (const auto& [id, p] : zone.itemPlacements) out += fmt::format(" {}", id);
      out += "\nexpiry";
      for (const auto& m : zone.missionExpiry)
        if (m) out += fmt::format(" {}", m->id);
      // Here counts are enough, and 0 stands for no retired mission.
      out += fmt::format("\nretired {} mobile {} fighting {} corpses {}",
                         zone.retiredMission ? zone.retiredMission->id : 0, zone.mobileNPCs.size(),
                         zone.fighting.size(), zone.corpseExpiry.size());
      return {};
    }));
    return out;
  }

  bool catalogued(std::uint32_t mission) {
    missionLookup query;
    query.id = mission;
    // The reply is copied before the query is moved into the send. get() then waits for the
    // answer, and an empty one means the catalog doesn't know the mission.
    const auto answer = query.reply;
    if (rt->missionLookups.send(std::move(query))) return false;
    return !answer.get().empty();
  }

  server game;
  worldPartition parts;
  std::shared_ptr<worldRuntime> rt;
  std::shared_ptr<testing::scriptedConn> ownerConn;
  std::shared_ptr<worldClient> ownerClient;
};

TEST_F(MissionCoordinatorTest, OneZoneFailingToPrepareLeavesEveryZoneAndTheDatabaseAsTheyWere) {
  const acceptedMission mission = spreadMission();
  // spreadMission returns a value and so can only use EXPECT checks, which don't stop the test;
  // this line does.
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(mission.id, 0u);
  const std::uint32_t worldPlayfield = mission.world;
  const std::vector<std::uint32_t> playfields{coordinatedExterior, coordinatedKeyPlayfield, worldPlayfield};

  // The mission world's zone has lost its scene: it cannot find the way out
  // for the insider, so its preparation fails. The owner's zone prepares
  // before it and the key holder's zone after it; neither may apply.
  std::shared_ptr<sceneGeometry> scene;
  ASSERT_FALSE(onZone(worldPlayfield, [&](server& zone) {
    // The scene is kept aside, so the very same one can be put back for the second attempt.
    scene = std::exchange(zone.geometry, nullptr);
    return error{};
  }));
  // Everything is recorded after the scene is taken away, right before the abandon, so any
  // difference comes from the abandon alone.
  const std::string storedBefore = rows();
  std::map<std::uint32_t, std::string> before;
  for (const std::uint32_t pf : playfields) before[pf] = zoneState(pf);
  const std::size_t sentBefore = ownerConn->written().size();

  const error err = abandon(mission);
  // The exact message shows that the abandon failed for the missing scene and not for some earlier
  // reason, which would leave everything unchanged as well.
  EXPECT_EQ(err.message(), "the world has no scene geometry");
  EXPECT_EQ(rows(), storedBefore);
  for (const std::uint32_t pf : playfields) EXPECT_EQ(zoneState(pf), before[pf]) << "the zone of " << pf;
  EXPECT_EQ(ownerConn->written().size(), sentBefore) << "the owner is told nothing";
  EXPECT_TRUE(catalogued(mission.id)) << "the world's catalog keeps the mission";

  // With its scene back the same zones retire the mission together.
  ASSERT_FALSE(onZone(worldPlayfield, [&](server& zone) {
    zone.geometry = scene;
    return error{};
  }));
  // The same mission value is used again: the failed attempt must have left nothing behind that
  // blocks a second one.
  ASSERT_FALSE(abandon(mission));
  EXPECT_EQ(count("SELECT count(*) FROM missions"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM mission_keys"), 0);
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM items WHERE type = {}", copiedKeyType)), 0);
  // count() serves here to read a single number, the insider's stored playfield. It has to be 705
  // again, as the mission world was left through its entrance.
  EXPECT_EQ(count(fmt::format("SELECT playfield FROM characters WHERE id = {}", coordinatedInsider)),
            static_cast<int>(coordinatedExterior));
  EXPECT_FALSE(catalogued(mission.id));
  EXPECT_NE(zoneState(coordinatedKeyPlayfield), before[coordinatedKeyPlayfield]) << "the banked key is gone";
}

// An abandon whose player is no longer in its zone by the time the
// directory runs it (it went on to another zone) does nothing, and the log
// says so instead of passing it off as done.
TEST_F(MissionCoordinatorTest, AnAbandonThatFindsNobodyIsLoggedAndChangesNothing) {
  const acceptedMission mission = spreadMission();
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(mission.id, 0u);
  ASSERT_FALSE(onZone(coordinatedExterior, [&](server& zone) {
    // Only the client goes. The owner's character stays in the zone and its rows stay in the
    // database, so any change found later would be the abandon's doing.
    zone.clients.erase(coordinatedOwner);
    return error{};
  }));
  const std::string storedBefore = rows();
  // Capturing starts after the mission has been spread, so the exact comparison below sees only
  // the lines of the abandon.
  logCapture log("abandon_finds_nobody");
  // Finding nobody is not an error to the caller, so the log line is the only sign that nothing
  // was done.
  EXPECT_FALSE(abandon(mission));
  EXPECT_EQ(rows(), storedBefore);
  EXPECT_TRUE(catalogued(mission.id));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{fmt::format(
                "Mission message of {}: the player is no longer in the zone, nothing was done", coordinatedOwner)});
}

}  // namespace
}  // namespace qv
