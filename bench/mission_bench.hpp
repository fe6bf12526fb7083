#pragma once
// What the mission benchmarks share: the zone they run in, its stored players
// with their clients, and the mission booth's requests as a client sends them.
#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "geometry/scene_geometry.hpp"
#include "items/inventory.hpp"
#include "mission_rules/mission_offers.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "stats/stats.hpp"
#include "world/state.hpp"

#include "../tests/support/ready_client.hpp"
#include "bench_world.hpp"
#include "null_conn.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {

// The booth of playfield 705 at (480, 16, 380).
inline constexpr std::uint32_t benchMissionBooth = 3221226241;
inline constexpr vec3 benchMissionBoothAt{480, 16, 380};

// A zone over `bw`'s database with the shipped content (loaded once) and the
// scene geometry; every combat roll is 0.
inline std::unique_ptr<server> missionBenchZone(benchWorld& bw) {
  static const bool loaded = [] {
    if (auto err = loadGameData(embeddedFiles().sub("gamedata"))) throw std::runtime_error(err.message());
    return true;
  }();
  (void)loaded;
  auto geometry = readSceneGeometry(embeddedFiles().sub("assets"));
  if (!geometry) throw std::runtime_error(geometry.error().message());
  worldServices services;
  services.db = bw.world.db;
  services.databaseWriter = bw.writer;
  services.statTables = std::shared_ptr<const statContent>(&gameStatContent(), [](const statContent*) {});
  services.geometry = *geometry;
  services.identities = newWorldIdentities(0, 0);
  auto zone = newZone(services, 0, wallTime{}, 0, wallTime{});
  zone->combatRoll = [](std::uint32_t) { return 0u; };
  return zone;
}

// Stored player `id` (its character and player rows) named `name`, at `at` in
// `playfield` with `credits`, in `zone` with a ready later-layout client.
inline std::shared_ptr<worldClient> addMissionBenchPlayer(server& zone, benchWorld& bw, std::uint32_t id,
                                                          const std::string& name, vec3 at, std::uint32_t playfield,
                                                          std::uint32_t credits) {
  if (auto err = bw.world.db->exec("INSERT INTO characters (id, name) VALUES (?, ?)", id, name))
    throw std::runtime_error("character row: " + err.message());
  if (auto err = bw.world.db->exec("INSERT INTO players (id) VALUES (?)", id))
    throw std::runtime_error("player row: " + err.message());
  auto c = std::make_shared<character>();
  c->id = id;
  c->name = name;
  c->playfield = playfield;
  c->position = at;
  c->rotation = {0, 0, 0, 1};
  c->appearance = 1 << 4;
  c->level = 10;
  c->health = 100;
  c->savedProfile.ID = id;
  playerInventory inventory;
  inventory.Credits = credits;
  c->inventory = box<playerInventory>::of(inventory);
  zone.characters[id] = c;
  auto client = readyClient(id, std::make_shared<nullConn>(), true);
  zone.clients[id] = client;
  return client;
}

// The 38-byte request of player `id` at that booth: kind 4 asks for the
// offers, kind 2 accepts the offer of `seed`.
inline std::vector<std::uint8_t> missionBoothRequest(std::uint32_t id, std::uint8_t kind, std::uint32_t seed) {
  std::vector<std::uint8_t> m(38);
  putU32(m, 0, kind == 4 ? missionOfferMessage : missionAcceptanceMessage);
  putU32(m, 4, characterIdentity);
  putU32(m, 8, id);
  m[16] = kind;
  m[17] = 6;
  putU32(m, 24, seed);
  m[28] = 1;
  putU32(m, 29, 56001);
  putU32(m, 33, benchMissionBooth);
  return m;
}

}  // namespace qv
