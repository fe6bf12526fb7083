#pragma once
// A zone over a fresh world database with the shipped game content and scene
// geometry (the mission booths, templates, room library and entrances), and
// a stored player at the first booth whose later-layout client records what
// it is sent.
#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "geometry/scene_geometry.hpp"
#include "items/inventory.hpp"
#include "mission_rules/handlers.hpp"
#include "mission_rules/mission_offers.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "stats/stats.hpp"
#include "support/scripted_conn.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"

#include "../database/world_fixture.hpp"
#include "../world/runtime_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

namespace qv {

inline constexpr std::uint32_t soloBooth = 3221226241;    // 705 at (480, 16, 380), originator 1
inline constexpr std::uint32_t teamBooth = 3221226242;    // 540 at (230, 16, 100), originator 2
inline constexpr std::uint32_t pairedBooth = 3221226243;  // 705 at (490, 16, 380), two 490 pairs: 2, then 3
inline constexpr vec3 soloBoothAt{480, 16, 380};

// The shipped game content as the process-wide tables and the shipped scene
// geometry, read once for the whole test program.
inline std::shared_ptr<sceneGeometry> shippedGeometry() {
  static const std::shared_ptr<sceneGeometry> geometry = [] {
    // Loaded once per program: a fixture of another folder in the same
    // program (the console's) may have loaded it first.
    if (gameData().Playfields.empty()) {
      if (error err = loadGameData(embeddedFiles().sub("gamedata"))) throw std::runtime_error(err.message());
    }
    auto g = readSceneGeometry(embeddedFiles().sub("assets"));
    if (!g) throw std::runtime_error(g.error().message());
    return *g;
  }();
  return geometry;
}

struct missionZoneTest : worldTest {
  manualClock clk;
  std::unique_ptr<server> zone;
  std::map<std::uint32_t, std::shared_ptr<testing::scriptedConn>> conns;
  std::map<std::uint32_t, std::size_t> seen;
  std::uint32_t sequence = 0;

  void SetUp() override {
    worldTest::SetUp();
    worldServices services;
    services.db = db;
    services.databaseWriter = world.writer;
    services.clock = &clk;
    services.random = std::make_shared<randomSource>(11);
    services.geometry = shippedGeometry();
    services.statTables = std::shared_ptr<const statContent>(&gameStatContent(), [](const statContent*) {});
    services.identities = newWorldIdentities(0, 0);
    zone = newZone(services, 0, wallTime{}, 0, wallTime{});
    zone->combatRoll = [](std::uint32_t) { return 0u; };
  }
  void TearDown() override {
    zone.reset();
    worldTest::TearDown();
  }

  // A stored player of `level` with `credits`, standing at `at` with a ready
  // later-layout client.
  character& addPlayer(std::uint32_t id, vec3 at = soloBoothAt, std::uint16_t level = 10, std::uint32_t credits = 1000,
                       std::uint32_t playfield = 705) {
    EXPECT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (?, ?)", id, "P" + std::to_string(id)));
    EXPECT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", id));
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = "P" + std::to_string(id);
    c->playfield = playfield;
    c->position = at;
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = level;
    c->health = 100;
    c->savedProfile.ID = id;
    playerInventory inventory;
    inventory.Credits = credits;
    c->inventory = box<playerInventory>::of(inventory);
    zone->characters[id] = c;
    conns[id] = std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{});
    zone->clients[id] = readyClient(id, conns[id], true);
    return *c;
  }
  character& player(std::uint32_t id) { return *zone->characters.at(id); }
  worldClient& client(std::uint32_t id) { return *zone->clients.at(id); }

  // Stores `count` plain items in the player's general inventory from slot 64.
  void fillInventory(std::uint32_t id, std::uint32_t count, std::uint32_t firstSlot = firstInventorySlot) {
    character& c = player(id);
    playerInventory inventory = *c.inventory;
    auto first = reserveItems(*zone->identities, zone->nextItem, count);
    ASSERT_TRUE(first) << first.error();
    for (std::uint32_t i = 0; i < count; ++i)
      inventory.Items.push_back(ownedItem{.ID = *first + i,
                                          .Type = 51005,
                                          .Template = 300150,
                                          .Quality = 5,
                                          .Slot = firstSlot + i,
                                          .Count = 1,
                                          .Ammo = 0});
    inventory.LastID = *first + count - 1;
    auto store = itemStoreOf(*zone, c, inventory);
    ASSERT_TRUE(store) << store.error();
    ASSERT_FALSE(writeItemStore(*zone, *store));
    c.inventory = box<playerInventory>::of(inventory);
  }

  // The 48-byte booth use request.
  std::vector<std::uint8_t> boothUse(std::uint32_t id, std::uint32_t booth) {
    std::vector<std::uint8_t> m(48);
    const std::array<std::uint32_t, 12> words{useMessage, characterIdentity, id, 0,     0,    ++sequence, 3,
                                              1,          characterIdentity, id, 56001, booth};
    for (std::size_t i = 0; i < words.size(); ++i) putU32(m, 4 * i, words[i]);
    return m;
  }

  // The 38-byte request (kind 4) or acceptance (kind 2).
  static std::vector<std::uint8_t> missionRequest(std::uint32_t id, std::uint32_t booth, std::uint8_t kind = 4,
                                                  std::uint8_t difficulty = 6, std::array<std::uint8_t, 6> sliders = {},
                                                  std::uint32_t seed = 0, std::uint8_t originator = 1) {
    std::vector<std::uint8_t> m(38);
    putU32(m, 0, kind == 4 ? missionOfferMessage : missionAcceptanceMessage);
    putU32(m, 4, characterIdentity);
    putU32(m, 8, id);
    m[16] = kind;
    m[17] = difficulty;
    for (std::size_t i = 0; i < 6; ++i) m[18 + i] = sliders[i];
    putU32(m, 24, seed);
    m[28] = originator;
    putU32(m, 29, 56001);
    putU32(m, 33, booth);
    return m;
  }
  // The acceptance that repeats the pending offer of `id`.
  std::vector<std::uint8_t> acceptance(std::uint32_t id) {
    const missionOffer& o = client(id).missionOffer->offer;
    std::array<std::uint8_t, 6> sliders{};
    for (std::size_t i = 0; i < 6; ++i) sliders[i] = static_cast<std::uint8_t>(o.dimensions[i]);
    return missionRequest(id, o.booth, 2, o.difficulty, sliders, o.seed, o.originator);
  }

  // The messages sent to `id` since the last call, in the later layout: the
  // type at 16, the identity at 20 and 24, the body from 29.
  std::vector<std::vector<std::uint8_t>> received(std::uint32_t id) {
    auto all = splitPackets(conns.at(id)->written());
    std::vector<std::vector<std::uint8_t>> fresh(all.begin() + std::ptrdiff_t(seen[id]), all.end());
    seen[id] = all.size();
    return fresh;
  }
  static std::uint32_t typeOf(const std::vector<std::uint8_t>& p) { return getU32(p, 16); }
  static std::span<const std::uint8_t> bodyOf(const std::vector<std::uint8_t>& p) {
    return std::span<const std::uint8_t>(p).subspan(29);
  }
};

}  // namespace qv
