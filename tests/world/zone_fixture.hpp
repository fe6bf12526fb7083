#pragma once
// A zone state over a fresh world database file, with a manual clock, a
// seeded random source and a small game content of its own; its clients
// write to scripted connections (testing::scriptedClients).
#include "gamedata/load.hpp"
#include "npc/npc_types.hpp"
#include "world/state.hpp"
#include "support/test_zone.hpp"

#include "../database/world_fixture.hpp"

#include <memory>

namespace qv {

struct zoneTest : worldTest, testing::scriptedClients {
  manualClock clk;
  gameContent content;
  std::unique_ptr<server> zone;

  void SetUp() override {
    worldTest::SetUp();
    auto tables = std::make_shared<statContent>();
    tables->breedBase[1] = {6, 6, 6, 6, 6, 6};
    worldServices services;
    services.db = db;
    services.databaseWriter = world.writer;
    services.clock = &clk;
    services.random = std::make_shared<randomSource>(7);
    services.statTables = tables;
    services.content = &content;
    zone = newZone(services, 0, wallTime{}, 0, wallTime{});
  }
  void TearDown() override {
    zone.reset();
    worldTest::TearDown();
  }

  wallTime now() const { return clk.wallNow(); }

  // A ready, loaded client of character `id` on a scripted connection.
  worldClient& connect(std::uint32_t id, bool later = false) { return connectTo(*zone, id, later); }

  // A live, roaming NPC of the zone, standing at its home.
  std::shared_ptr<character> addNPC(std::uint32_t id, std::uint32_t playfield = 950, vec3 at = {100, 0, 100}) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->npc = true;
    c->name = "Sentry " + std::to_string(id);
    c->playfield = playfield;
    c->position = at;
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = 10;
    c->profession = 1;
    c->health = 100;
    c->npcDefinitionID = "950/district/0/fixed/1";
    c->motion = box<npcMotion>::of(npcMotion{.roaming = true, .home = at, .destination = at});
    zone->characters[id] = c;
    return c;
  }

  // What the zone does after a committed checkpoint: the new copies replace
  // the old ones, removed NPCs are forgotten, the active set is taken over.
  void install(const npcWrite& w, const std::set<std::uint32_t>& active) {
    if (!zone->savedNPCs) zone->savedNPCs.emplace();
    for (const auto& [id, copy] : w.checkpoint.saved) (*zone->savedNPCs)[id] = copy;
    for (std::uint32_t id : w.checkpoint.removed) zone->savedNPCs->erase(id);
    zone->activeNPCs = active;
  }
};

}  // namespace qv
