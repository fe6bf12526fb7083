// Item edits in a running world: each edit runs on the zone task that holds
// the item, found from where the database places it: an NPC's corpse, a
// mission's floor, a world resource; and an edit whose holder changed zone
// before the edit reached it follows the holder to its new zone.
#include "player_edit_fixture.hpp"

#include "console/pages.hpp"
#include "database/sql.hpp"
#include "missions/accepted_mission.hpp"
#include "npc/npc_types.hpp"
#include "simulation/world_directory.hpp"
#include "world/world_partition.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_fn.hpp"
#include "world/zone_runtime.hpp"

#include <chrono>
#include <future>
#include <map>
#include <thread>

namespace qv {
namespace {

constexpr std::uint32_t routePike = 300001;     // a family of qualities 1 to 200
constexpr std::uint32_t routeSatchel = 300030;  // a portable container
constexpr std::uint32_t corpseNPC = 1'000'001, floorMission = 40, missionWorld = 70'000, resource = 77;
constexpr std::uint32_t resourcePlayfield = 951;

ownedItem pike(std::uint32_t id, std::uint32_t slot) {
  return {.ID = id, .Type = 51018, .Template = routePike, .Quality = 1, .Slot = slot, .Count = 1, .Ammo = 0};
}

struct ItemRoutes : livePlayerTest {
  std::shared_ptr<worldRuntime> rt;

  void TearDown() override {
    if (rt) rt->stop();
    livePlayerTest::TearDown();
  }

  // An item in the whole world's memory and in the database, in slot 0 of
  // the place whose owner field is `field` (column `column` in the database).
  void placeItem(const ownedItem& item, std::uint32_t itemPlacement::*field, const std::string& column,
                 std::uint32_t owner) {
    itemPlacement place;
    place.*field = owner;
    srv->items[item.ID] = recordItem(gameData(), item, {});
    srv->itemPlacements[item.ID] = place;
    srv->nextItem = std::max(srv->nextItem, item.ID);
    storeItem(item);
    ASSERT_FALSE(db->exec(fmt::format("INSERT INTO item_locations (item_id, {}, slot) VALUES (?, ?, ?)", column),
                          item.ID, owner, place.Slot));
  }

  // Splits the loaded world into zones and starts their tasks, as the
  // server does once the world is read.
  void startWorld() {
    auto parts = partitionWorld(*srv);
    ASSERT_TRUE(parts) << parts.error();
    auto made = newWorldRuntime(*srv, std::move(*parts), worldHooks{});
    ASSERT_TRUE(made) << made.error();
    rt = *made;
    srv->world = rt;
  }

  // The zone task registered for a playfield.
  std::shared_ptr<zoneRuntime> zoneOn(std::uint32_t playfield) {
    auto snap = snapshot(*rt);
    EXPECT_TRUE(snap) << snap.error();
    if (!snap || !snap->zones.contains(playfield)) return nullptr;
    return snap->zones.at(playfield);
  }

  // `f` on the zone's task, waiting for it.
  void inZone(zoneRuntime& zone, std::function<void(server&)> f) {
    ASSERT_FALSE(sendZoneRequest(zone, std::make_shared<zoneFn>([f = std::move(f)](server& z) -> error {
                                   f(z);
                                   return {};
                                 }),
                                 true));
  }

  int storedQuality(std::uint32_t item) { return count(fmt::format("SELECT quality FROM items WHERE id = {}", item)); }

  // Creates an unassigned item of `templateID` through the console; its id.
  std::uint32_t create(std::uint32_t templateID) {
    const httpResponse res = post("/admin/items", fmt::format("template={}", templateID), session);
    EXPECT_EQ(res.status, 303) << res.body;
    const std::string_view location = res.header("Location");
    return location.starts_with("/admin/items/")
               ? static_cast<std::uint32_t>(std::stoul(std::string(location.substr(13))))
               : 0;
  }

  // The item edit's request as the console's front hands it on.
  static pageRequest itemRequest(std::uint32_t item, std::string body) {
    pageRequest req;
    req.method = "POST";
    req.target = fmt::format("/admin/items/{}", item);
    req.pathValues.emplace_back("item", std::to_string(item));
    req.body = std::move(body);
    return req;
  }

  // What the item edit asks of its owner, for `req`; the refusal in `refusal`.
  ownerRequest routeOf(const pageRequest& req, pageResponse& refusal) {
    const page edit = editItem();
    return std::get<ownerPage>(edit).route(*srv, req, refusal);
  }
};

// Each place's item is edited by the zone that holds it: the row changes,
// its place does not, and the holding zone's memory (and a corpse's loot)
// shows the new values.
TEST_F(ItemRoutes, AnEditRunsInTheZoneOfTheCorpseMissionFloorOrResource) {
  addPlayer(5, {});
  // An NPC's corpse with a pike as loot, on the player's playfield.
  ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, 'Toad', 950)", corpseNPC));
  ASSERT_FALSE(db->exec(
      "INSERT INTO npcs (id, definition, present, respawn_at, leading_contributor, leading_team, idle_roaming, "
      "home_x, home_y, home_z, destination_x, destination_y, destination_z, next_move, moving, returning_home, "
      "has_corpse, looter, loot_team, credits, expires_at) VALUES (?, 'x', 0, '2100-01-01 00:00:00', 0, 0, 0, "
      "0, 0, 0, 0, 0, 0, '2000-01-01 00:00:00', 0, 0, 1, 0, 0, 0, '2100-01-01 00:00:00')",
      corpseNPC));
  auto toad = std::make_shared<character>();
  toad->id = corpseNPC;
  toad->npc = true;
  toad->name = "Toad";
  toad->playfield = 950;
  toad->corpse = box<npcCorpse>::of();
  toad->corpse->items = {pike(31, 0)};
  toad->corpse->expiresAt = clock.wallNow() + std::chrono::hours(24);
  srv->characters[corpseNPC] = toad;
  placeItem(pike(31, 0), &itemPlacement::Corpse, "corpse_id", corpseNPC);

  // The player's mission, with a pike on its floor.
  ASSERT_FALSE(db->exec(
      "INSERT INTO missions (id, owner_id, booth_id, seed, difficulty, dimension_0, dimension_1, dimension_2,"
      " dimension_3, dimension_4, dimension_5, originator, description, playfield, entrance, position_x, position_y,"
      " position_z, objective_item, credits, reward_item, reward_quality, expires_at, world_id, layout)"
      " VALUES (?, 5, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, '', 950, 1, 0, 0, 0, 0, 0, 0, 0, '2100-01-01 00:00:00+00:00',"
      " ?, x'00')",
      floorMission, missionWorld));
  auto mission = std::make_shared<acceptedMission>();
  mission->id = floorMission;
  mission->owner = 5;
  mission->world = missionWorld;
  mission->offer.definition.Playfield = 950;
  mission->expiresAt = clock.wallNow() + std::chrono::hours(24);
  srv->missionExpiry.push_back(mission);
  placeItem(pike(32, 0), &itemPlacement::Mission, "mission_id", floorMission);
  srv->worldItems[32] = worldItem{.mission = floorMission, .resource = 0, .position = {}};

  // A world resource on another playfield, with a pike lying on it.
  srv->worldResources = std::make_shared<const std::map<std::uint32_t, worldResource>>(
      std::map<std::uint32_t, worldResource>{{resource, worldResource{.playfield = resourcePlayfield}}});
  placeItem(pike(33, 0), &itemPlacement::Resource, "resource_id", resource);
  srv->worldItems[33] = worldItem{.mission = 0, .resource = resource, .position = {}};

  startConsole();
  startWorld();

  struct route {
    const char* name;
    std::uint32_t item;
    std::uint32_t playfield;  // of the zone that holds it
    std::string place;        // its item_locations owner column and value
  };
  const route routes[] = {
      {"an NPC's corpse", 31, 950, fmt::format("corpse_id = {}", corpseNPC)},
      {"a mission's floor", 32, missionWorld, fmt::format("mission_id = {}", floorMission)},
      {"a world resource", 33, resourcePlayfield, fmt::format("resource_id = {}", resource)},
  };
  std::uint32_t quality = 40;
  for (const route& r : routes) {
    SCOPED_TRACE(r.name);
    ++quality;
    const httpResponse res = post(fmt::format("/admin/items/{}", r.item), fmt::format("quality={}", quality), session);
    EXPECT_EQ(res.status, 303) << res.body;
    EXPECT_EQ(res.header("Location"), fmt::format("/admin/items/{}", r.item));
    EXPECT_EQ(storedQuality(r.item), static_cast<int>(quality));
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM item_locations WHERE item_id = {} AND {}", r.item, r.place)), 1)
        << "the item stays where it lies";
    const auto zone = zoneOn(r.playfield);
    ASSERT_TRUE(zone);
    inZone(*zone, [&](server& z) {
      ASSERT_TRUE(z.items.contains(r.item)) << "the zone holding it";
      EXPECT_EQ(z.items.at(r.item).Quality, quality);
    });
  }
  // The corpse's loot, as a looter sees it, has the new quality too.
  inZone(*zoneOn(950), [&](server& z) {
    const auto npc = z.characters.find(corpseNPC);
    ASSERT_NE(npc, z.characters.end());
    ASSERT_TRUE(npc->second->corpse);
    ASSERT_EQ(npc->second->corpse->items.size(), 1u);
    EXPECT_EQ(npc->second->corpse->items[0].Quality, 41u);
  });
}

// The zone the database names has lost the holder by the time the edit
// reaches it (the player crossed to another zone): that zone answers that
// the character changed zone, and the edit looks the holder up again and
// runs in the new zone, once.
TEST_F(ItemRoutes, AnEditFollowsAHolderThatChangedZone) {
  playerInventory inv;
  inv.Items = {pike(21, 64)};
  addPlayer(5, inv);
  addPlayer(6, {}, resourcePlayfield);  // so that the other zone exists
  startConsole();
  startWorld();
  const auto from = zoneOn(950);
  const auto to = zoneOn(resourcePlayfield);
  ASSERT_TRUE(from && to);

  // The old zone is held while the edit queues behind the hold; meanwhile
  // the player crosses to the other zone with its items, and once released
  // the old zone lets go of them.
  std::promise<void> release, held;
  std::shared_ptr<character> arrived;
  std::map<std::uint32_t, itemRecord> records;
  std::map<std::uint32_t, itemPlacement> placements;
  std::thread holder([&] {
    inZone(*from, [&](server& z) {
      arrived = std::make_shared<character>(*z.characters.at(5));
      for (const ownedItem& item : allItems(*arrived->inventory)) {
        records[item.ID] = z.items.at(item.ID);
        placements[item.ID] = z.itemPlacements.at(item.ID);
      }
      held.set_value();
      release.get_future().wait();
      z.characters.erase(5);
      for (const auto& [id, r] : records) {
        z.items.erase(id);
        z.itemPlacements.erase(id);
      }
    });
  });
  held.get_future().wait();
  auto answer = std::async(std::launch::async, [&] { return post("/admin/items/21", "quality=57", session); });
  while (from->commands.size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  arrived->playfield = resourcePlayfield;
  worldTransfer t{from,
                  arrived,
                  std::make_shared<zoneFn>([&](server& z) -> error {
                    z.characters[5] = arrived;
                    for (const auto& [id, r] : records) z.items[id] = r;
                    for (const auto& [id, p] : placements) z.itemPlacements[id] = p;
                    return {};
                  }),
                  {}};
  const auto transferred = t.reply;
  ASSERT_FALSE(rt->transfers.send(std::move(t)));
  ASSERT_FALSE(transferred.get());
  release.set_value();
  holder.join();

  const httpResponse res = answer.get();
  EXPECT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(storedQuality(21), 57);
  EXPECT_EQ(count("SELECT slot FROM item_locations WHERE item_id = 21 AND player_id = 5"), 64);
  inZone(*to, [](server& z) {
    ASSERT_TRUE(z.items.contains(21));
    EXPECT_EQ(z.items.at(21).Quality, 57u);
    EXPECT_EQ(z.characters.at(5)->inventory->Items.at(0).Quality, 57u) << "the live player's item too";
  });
  inZone(*from, [](server& z) { EXPECT_FALSE(z.items.contains(21)); });
}

// Routed to the receiving player's zone, an assignment whose owner is no
// player id is refused on its own; other malformed parts as one.
TEST_F(ItemRoutes, AnAssignmentsOwnerIsCheckedBeforeItIsRouted) {
  addPlayer(5, {});
  startConsole();
  const std::uint32_t cap = create(capTemplate);
  startWorld();
  struct row {
    std::string body;
    int status;
    std::string text;
  };
  const std::string invalidOwner = "Invalid owner\n";
  const std::string malformed = "Invalid item, owner or slot\n";
  const row rows[] = {
      {"action=assign&owner=x&destination=0:64", 400, invalidOwner},
      {"action=assign&owner=-5&destination=0:64", 400, invalidOwner},
      {"action=assign&owner=4294967296&destination=0:64", 400, invalidOwner},
      {"action=assign&destination=0:64", 400, invalidOwner},
      {"action=assign&owner=x&destination=0:064", 400, invalidOwner},  // the owner first
      {"action=assign&owner=5&destination=0:064", 400, malformed},
      {"action=assign&owner=5", 400, malformed},
      {"action=assign&owner=9&destination=0:64", 404, "404 page not found\n"},  // no such player
  };
  for (const row& r : rows) {
    const httpResponse res = post(fmt::format("/admin/items/{}", cap), r.body, session);
    EXPECT_EQ(res.status, r.status) << r.body;
    EXPECT_EQ(res.body, r.text) << r.body;
  }
  const httpResponse badItem = post("/admin/items/x1", "action=assign&owner=x&destination=0:64", session);
  EXPECT_EQ(badItem.body, invalidOwner);
  EXPECT_EQ(locationCount(cap), 0);
}

// An item nobody holds is edited in a temporary zone that imports its root;
// a root removed after the owner look-up found it is no item any more.
TEST_F(ItemRoutes, AnUnassignedItemRemovedBeforeItsEditIsNotFound) {
  addPlayer(5, {});
  startConsole();
  const std::uint32_t cap = create(capTemplate);
  startWorld();
  const pageRequest req = itemRequest(cap, "quality=20");
  pageResponse refusal;
  const ownerRequest asked = routeOf(req, refusal);
  ASSERT_TRUE(asked.run) << refusal.body;
  if (asked.prepare) asked.prepare();
  ASSERT_FALSE(db->exec("DELETE FROM items WHERE id = ?", cap));
  pageResponse res;
  const error err = operate(*rt, [&](worldCoordinator& services) -> error {
    const std::unique_ptr<server> zone = newZone(services, 0, wallTime{}, 0, wallTime{});
    return asked.run(*zone, res, req, ownerPlace{ownerKey::nobody(), cap});
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
}

// Another request takes the item (or fills it) after this assignment read it
// ahead and before its zone writes: refused with 400, in the import's words
// when the item went to another zone or changed in the database, as not
// placeable when it went to a player of the same zone; nothing is stored.
TEST_F(ItemRoutes, AnItemAssignedMeanwhileIsRefusedWithFourHundred) {
  addPlayer(5, {});
  addPlayer(7, {});
  addPlayer(6, {}, resourcePlayfield);
  startConsole();
  const std::uint32_t toOtherZone = create(capTemplate);
  const std::uint32_t toSameZone = create(capTemplate);
  const std::uint32_t filled = create(routeSatchel);
  const std::uint32_t filler = create(capTemplate);
  startWorld();
  struct row {
    const char* name;
    std::uint32_t item;
    std::string meanwhile;  // the other request's form, on the same item
    std::string want;
  };
  const row rows[] = {
      {"to a player of another zone", toOtherZone, "action=assign&owner=6&destination=0:64",
       fmt::format("item {}: item is already assigned", toOtherZone)},
      {"to a player of the same zone", toSameZone, "action=assign&owner=7&destination=0:64",
       "Item is already assigned or destination is not a free compatible slot"},
      {"a container filled meanwhile", filled, fmt::format("slots.slot_1={}", filler),
       "unassigned container contents changed before ownership was committed"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const pageRequest req = itemRequest(r.item, "action=assign&owner=5&destination=0:64");
    pageResponse refusal;
    const ownerRequest asked = routeOf(req, refusal);
    ASSERT_TRUE(asked.run && asked.prepare) << refusal.body;
    asked.prepare();  // read ahead while the item is still unassigned
    const httpResponse other = post(fmt::format("/admin/items/{}", r.item), r.meanwhile, session);
    ASSERT_EQ(other.status, 303) << other.body;
    pageResponse res;
    inZone(*zoneOn(950), [&](server& z) {
      EXPECT_FALSE(asked.run(z, res, req, ownerPlace{ownerKey::character(5), 0}));
    });
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(res.body, r.want + "\n");
    EXPECT_EQ(count("SELECT count(*) FROM item_locations WHERE player_id = 5"), 0);
  }
}

}  // namespace
}  // namespace qv
