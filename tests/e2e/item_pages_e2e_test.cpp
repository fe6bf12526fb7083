// The console's item pages on the real executable: an item created for
// nobody, assigned to an idle player who sees it arrive, refusals of
// malformed or taken places, an edit routed into the zone of the player who
// banks the item's container, and an unassigned container filled with
// unassigned items through a temporary zone.
#include "database/sql.hpp"
#include "world_e2e.hpp"

#include "support/http_client.hpp"
#include "support/sanitizer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace qv::testing {

namespace {

constexpr std::uint32_t itemHolder = 5;
constexpr std::uint32_t itemCap = 22250, itemSatchel = 300030, itemPike = 300001;
constexpr std::uint32_t inventoryAdditionType = 0x052E2F0C;

struct ItemPagesE2E : worldE2E {
  std::uint32_t create(std::uint32_t templateID) {
    auto r = adminRequest("POST", "/admin/items", fmt::format("template={}", templateID));
    EXPECT_TRUE(r && r->status == 303) << (r ? r->body : r.error().message());
    if (!r) return 0;
    const std::string& location = r->headers["location"];
    EXPECT_TRUE(location.starts_with("/admin/items/")) << location;
    return static_cast<std::uint32_t>(std::stoul(location.substr(13)));
  }
  // "player/bag/bank/slot" of an item's place; "" when it has none.
  static std::string placeOf(database& db, std::uint32_t item) {
    auto v = db.queryValue<std::string>(
        "SELECT COALESCE(player_id, 0) || '/' || COALESCE(backpack_id, 0) || '/' || COALESCE(bank_player_id, 0) || "
        "'/' || slot FROM item_locations WHERE item_id = ?",
        item);
    EXPECT_TRUE(v) << v.error().message();
    return v && *v ? **v : std::string();
  }
};

TEST_F(ItemPagesE2E, CreateAssignEditAndFillAContainer) {
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeCharacter(*db, itemHolder, "Holder", "lantern",
                   {{"playfield", 705}, {"level", 20}, {"profession", 1}, {"appearance_breed", 1}});
    // A banked container with a pike inside.
    ASSERT_FALSE(
        db->exec("INSERT INTO items (id, type, template, quality, count, ammo) VALUES (1, 51017, 300030, 1, 1, 0),"
                 " (2, 51018, 300001, 1, 1, 0)"));
    ASSERT_FALSE(db->exec("INSERT INTO item_locations (item_id, bank_player_id, slot) VALUES (1, ?, 0)", itemHolder));
    ASSERT_FALSE(db->exec("INSERT INTO item_locations (item_id, backpack_id, slot) VALUES (2, 1, 0)"));
    ASSERT_FALSE(db->exec("UPDATE world SET last_item_id = max(last_item_id, 2) WHERE id = 1"));
    storeAdminSession(*db);
    ASSERT_FALSE(db->close());
  }
  start();
  gameClient client = enterLater(itemHolder, "Holder", "lantern");
  auto watcher = openWorld();
  ASSERT_TRUE(watcher);

  const std::uint32_t cap = create(itemCap);
  ASSERT_GT(cap, 2u);
  auto r = adminRequest("GET", "/admin/items");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->body.find(fmt::format("<td>20</td><td>1</td><td>Unassigned</td><td></td></tr>")), std::string::npos)
      << r->body;
  r = adminRequest("GET", fmt::format("/admin/items/{}?owner={}", cap, itemHolder));
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("<option value='0:64'>inventory_slot_1</option>"), std::string::npos) << r->body;

  const std::string target = fmt::format("/admin/items/{}", cap);
  for (const std::string destination : {"0:064", "0:64+"}) {
    r = adminRequest("POST", target, fmt::format("action=assign&owner={}&destination={}", itemHolder, destination));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << destination;
    EXPECT_EQ(r->body, "Invalid item, owner or slot\n") << destination;
  }
  r = adminRequest("POST", target, fmt::format("action=assign&owner={}&destination=0:64", itemHolder));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 303) << r->body;
  EXPECT_EQ(r->headers["location"], target);
  EXPECT_EQ(placeOf(*watcher, cap), fmt::format("{}/0/0/64", itemHolder));
  bool told = false;
  for (int i = 0; i < 200 && !told; ++i) {
    auto p = client.readPacket(std::chrono::seconds(20));
    if (!p || p->empty()) break;
    told = isGame(*p) && laterType(*p) == inventoryAdditionType;
  }
  EXPECT_TRUE(told) << "the idle client is told of the new item\n" << server->output();
  r = adminRequest("POST", target, fmt::format("action=assign&owner={}&destination=0:65", itemHolder));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Item is already assigned or destination is not a free compatible slot\n");
  r = adminRequest("POST", target, "action=sell&count=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "unknown field \"action\"\n");

  // The pike in the banked container is edited in its owner's zone.
  EXPECT_EQ(placeOf(*watcher, 1), fmt::format("0/0/{}/0", itemHolder));
  EXPECT_EQ(placeOf(*watcher, 2), "0/1/0/0");
  r = adminRequest("POST", "/admin/items/2", "quality=40");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303) << r->body;
  EXPECT_EQ(watcher->queryValue<std::int64_t>("SELECT quality FROM items WHERE id = 2").value().value(), 40);
  EXPECT_EQ(placeOf(*watcher, 2), "0/1/0/0");

  // A pike of a family outside its quality range is refused.
  const std::uint32_t pike = create(itemPike);
  r = adminRequest("POST", fmt::format("/admin/items/{}", pike), "quality=201");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body,
            "Invalid item properties; use the catalog type and authored quality or a reviewed family's quality "
            "range\n");

  // An unassigned container takes unassigned items and stays unassigned.
  const std::uint32_t satchel = create(itemSatchel);
  const std::uint32_t a = create(itemCap), b = create(itemPike);
  r = adminRequest("POST", fmt::format("/admin/items/{}", satchel),
                   fmt::format("slots.slot_1={}&slots.slot_3={}", a, b));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303) << r->body;
  EXPECT_EQ(placeOf(*watcher, a), fmt::format("0/{}/0/0", satchel));
  EXPECT_EQ(placeOf(*watcher, b), fmt::format("0/{}/0/2", satchel));
  EXPECT_EQ(placeOf(*watcher, satchel), "");
  // An item inside it is edited through its container, still in a temporary zone.
  r = adminRequest("POST", fmt::format("/admin/items/{}", b), "quality=3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303) << r->body;
  EXPECT_EQ(placeOf(*watcher, b), fmt::format("0/{}/0/2", satchel));
  // An item inside it never becomes a container itself (the world would not load again).
  r = adminRequest("POST", fmt::format("/admin/items/{}", a),
                   fmt::format("type=51017&template={}&quality=1", itemSatchel));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_EQ(r->body, fmt::format("item {} is nested or assigned more than once\n", a));
  EXPECT_EQ(
      watcher->queryValue<std::int64_t>(fmt::format("SELECT template FROM items WHERE id = {}", a)).value().value(),
      itemCap);
  // Then the container goes to the player, with what it holds.
  r = adminRequest("POST", fmt::format("/admin/items/{}", satchel),
                   fmt::format("action=assign&owner={}&destination=0:65", itemHolder));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303) << r->body;
  EXPECT_EQ(placeOf(*watcher, satchel), fmt::format("{}/0/0/65", itemHolder));
  EXPECT_EQ(placeOf(*watcher, a), fmt::format("0/{}/0/0", satchel));
  r = adminRequest("GET", fmt::format("/admin/items/{}", a));
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(fmt::format("<a href='admin/players/{}'>Holder ({})</a>", itemHolder, itemHolder)),
            std::string::npos)
      << r->body;

  r = adminRequest("POST", "/admin/items/999999", "count=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  ASSERT_FALSE(watcher->close());
  client.close();
  stop();
}

// Console assignments and edits from eight clients at once while the server
// is killed (SIGKILL) at a random moment, round after round until 500 of
// them were answered (QV_ITEM_KILL_ROUNDS=<n> caps the rounds, 20 by
// default). Under a sanitizer the server answers only a few dozen a second,
// so there each kill comes once the round has 25 to 50 answers, with the
// other clients' requests in flight: 500 within the 20 rounds whatever the
// machine's load. After each kill the world starts again, no place holds two
// items, every assigned item lies in a general inventory place, every
// answered assignment and edit is stored (an unanswered one may be), and the
// world's last item id covers every item.
TEST_F(ItemPagesE2E, KillsDuringConcurrentAssignmentsAndEditsLoseNothing) {
  constexpr std::uint32_t firstPlayer = 11, players = 8;
  constexpr int wanted = 500, clients = 8;
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (std::uint32_t n = 0; n < players; ++n) {
      storeCharacter(*db, firstPlayer + n, fmt::format("Keeper{}", n), "lantern",
                     {{"playfield", n % 2 ? 950 : 705},
                      {"position_x", n % 2 ? 52.5f : 960.0f},
                      {"position_y", 14.75f},
                      {"position_z", 56.5f},
                      {"level", 20},
                      {"profession", 1},
                      {"appearance_breed", 1}});
    }
    storeAdminSession(*db);
    ASSERT_FALSE(db->close());
  }
  int rounds = 20;
  if (const char* n = std::getenv("QV_ITEM_KILL_ROUNDS")) rounds = std::max(1, std::atoi(n));
  std::mt19937 rng(20261216);
  std::mutex m;
  std::set<std::uint32_t> created;
  std::map<std::uint32_t, std::string> placed;              // answered assignments: item to "player/0/0/slot"
  std::map<std::uint32_t, std::string> placing;             // unanswered ones
  std::map<std::uint32_t, std::int64_t> counted, counting;  // answered and unanswered qualities
  std::atomic<int> answered = 0;
  for (int round = 0; round < rounds && answered < wanted; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    start();
    ASSERT_TRUE(server);
    const int lifetime = 300 + static_cast<int>(rng() % 1200);
    const std::uint32_t roundSeed = rng();
    const int killAt = sanitizedBuild ? answered + 25 + static_cast<int>(rng() % 26) : 0;
    const auto due = [&] { return sanitizedBuild && answered >= killAt; };
    killOnce(due, std::chrono::milliseconds(sanitizedBuild ? 60'000 : lifetime), [&] {
      std::vector<std::thread> workers;
      for (int c = 0; c < clients; ++c) {
        workers.emplace_back([&, c] {
          std::mt19937 mine(roundSeed + static_cast<std::uint32_t>(c));
          std::vector<std::uint32_t> own;
          for (;;) {
            auto r = adminRequest("POST", "/admin/items", fmt::format("template={}", itemPike));
            if (!r) return;
            if (r->status != 303) continue;
            const auto id = static_cast<std::uint32_t>(std::stoul(r->headers["location"].substr(13)));
            own.push_back(id);
            const std::uint32_t player = firstPlayer + mine() % players, slot = 64 + mine() % 30;
            const std::string place = fmt::format("{}/0/0/{}", player, slot);
            {
              std::lock_guard lock(m);
              created.insert(id);
              placing[id] = place;
            }
            r = adminRequest("POST", fmt::format("/admin/items/{}", id),
                             fmt::format("action=assign&owner={}&destination=0:{}", player, slot));
            if (!r) return;
            {
              std::lock_guard lock(m);
              placing.erase(id);
              if (r->status == 303) {
                placed[id] = place;
                ++answered;
              }
            }
            // A taken place is refused; nothing else may be.
            if (r->status != 303) {
              EXPECT_EQ(r->body, "Item is already assigned or destination is not a free compatible slot\n");
            }
            const std::uint32_t edited = own[mine() % own.size()];
            std::int64_t next = 1 + mine() % 200;
            {
              std::lock_guard lock(m);
              counting[edited] = next;
            }
            r = adminRequest("POST", fmt::format("/admin/items/{}", edited), fmt::format("quality={}", next));
            if (!r) return;
            std::lock_guard lock(m);
            counting.erase(edited);
            EXPECT_EQ(r->status, 303) << r->body;
            if (r->status == 303) {
              counted[edited] = next;
              ++answered;
            }
          }
        });
      }
      for (std::thread& t : workers) t.join();
    });
    ASSERT_FALSE(server) << "the round ended with the server gone";

    auto db = openWorld();
    ASSERT_TRUE(db);
    for (const char* column : {"player_id", "bank_player_id", "backpack_id"}) {
      auto doubled = db->queryValue<std::int64_t>(
          fmt::format("SELECT count(*) FROM (SELECT 1 FROM item_locations WHERE {0} IS NOT NULL AND reclaim_at IS NULL "
                      "GROUP BY {0}, slot HAVING count(*) > 1)",
                      column));
      ASSERT_TRUE(doubled) << doubled.error().message();
      EXPECT_EQ(doubled->value_or(-1), 0) << "two items in one place of " << column;
    }
    auto stray = db->queryValue<std::int64_t>(
        "SELECT count(*) FROM item_locations WHERE player_id IS NULL OR slot NOT BETWEEN 64 AND 93");
    ASSERT_TRUE(stray);
    EXPECT_EQ(stray->value_or(-1), 0) << "an item outside the general inventory";
    auto uncovered = db->queryValue<std::int64_t>(
        "SELECT count(*) FROM items WHERE id > (SELECT last_item_id FROM world WHERE id = 1)");
    ASSERT_TRUE(uncovered);
    EXPECT_EQ(uncovered->value_or(-1), 0) << "the last item id is below a stored item";
    for (std::uint32_t id : created) {
      auto stored = db->queryValue<std::int64_t>("SELECT quality FROM items WHERE id = ?", id);
      ASSERT_TRUE(stored);
      ASSERT_TRUE(stored->has_value()) << "created item " << id << " is gone";
      const std::string at = placeOf(*db, id);
      if (const auto p = placed.find(id); p != placed.end()) {
        EXPECT_EQ(at, p->second) << "item " << id;
      } else if (const auto q = placing.find(id); q != placing.end()) {
        EXPECT_TRUE(at.empty() || at == q->second) << "item " << id << " at " << at;
        if (at == q->second) placed[id] = at;
      } else {
        EXPECT_EQ(at, "") << "item " << id << " was never placed";
      }
      const std::int64_t want = counted.contains(id) ? counted[id] : 1;
      if (const auto q = counting.find(id); q != counting.end() && **stored == q->second) {
        counted[id] = q->second;
      } else {
        EXPECT_EQ(**stored, want) << "quality of item " << id;
      }
    }
    placing.clear();
    counting.clear();
    ASSERT_FALSE(db->close());
  }
  EXPECT_GE(answered.load(), wanted);
  RecordProperty("answered", answered.load());
}

}  // namespace
}  // namespace qv::testing
