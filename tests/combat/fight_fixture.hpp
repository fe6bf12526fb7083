#pragma once
// A zone with a small fight: players with ready scripted clients that see
// the prey, an attackable beast, the attack request and the combat step.
#include "combat/fights.hpp"
#include "combat/handlers.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "world/npc_state.hpp"
#include "support/scripted_conn.hpp"

#include "../world/runtime_support.hpp"
#include "../world/zone_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {

using testing::scriptedConn;

constexpr std::uint32_t attackMessage = 0x28494070;
constexpr std::uint32_t stopMessage = 0x4A41203E;
constexpr std::uint32_t prey = 1'000'001;
constexpr std::uint32_t preyMonster = 31004;

inline std::uint32_t typeOf(const std::vector<std::uint8_t>& p) { return getU32(p, 20); }
inline std::uint32_t aboutOf(const std::vector<std::uint8_t>& p) { return getU32(p, 28); }

struct fightTest : zoneTest {
  Monster toad;
  std::map<std::uint32_t, std::shared_ptr<scriptedConn>> conns;

  void SetUp() override {
    zoneTest::SetUp();
    toad.MonsterData = preyMonster;
    toad.DeathAnimations = {704};
    content.MonstersByData[preyMonster] = &toad;
    // Every swing lands, none is critical, every damage roll is the lowest.
    zone->combatRoll = [](std::uint32_t bound) { return bound == 100 ? 99u : 0u; };
  }

  // A player standing at `at` with a ready client that sees the prey.
  std::shared_ptr<character> addPlayer(std::uint32_t id, vec3 at = {100, 0, 101}) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = "P" + std::to_string(id);
    c->playfield = 950;
    c->position = at;
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = 1;
    c->health = 100;
    zone->characters[id] = c;
    conns[id] = std::make_shared<scriptedConn>(std::vector<std::vector<std::uint8_t>>{});
    auto client = readyClient(id, conns[id], false);
    client->npcs.insert(prey);
    zone->clients[id] = client;
    return c;
  }
  // An attackable beast (breed 6) of the toad species with `health`.
  std::shared_ptr<character> addPrey(std::uint32_t health, vec3 at = {100, 0, 100}) {
    auto npc = addNPC(prey, 950, at);
    npc->appearance = 6 << 4;
    npc->monsterData = preyMonster;
    npc->health = health;
    const npcCell cell = npcCellOf(950, at);
    zone->npcCells[cell][prey] = npc;
    zone->npcLocations[prey] = cell;
    return npc;
  }
  std::vector<std::vector<std::uint8_t>> received(std::uint32_t id) { return splitPackets(conns.at(id)->written()); }
  error request(std::uint32_t id, std::uint32_t type, std::vector<std::uint32_t> words) {
    std::vector<std::uint8_t> m(16 + 4 * words.size() + (type == attackMessage ? 1 : 0));
    putU32(m, 0, type);
    putU32(m, 4, characterIdentity);
    putU32(m, 8, id);
    for (std::size_t i = 0; i < words.size(); ++i) putU32(m, 16 + 4 * i, words[i]);
    return handleCombat(*zone, zone->clients.at(id), m);
  }
  error attack(std::uint32_t id, std::uint32_t target) { return request(id, attackMessage, {characterIdentity, target}); }
  void step(std::chrono::seconds dt) {
    clk.advance(dt);
    advanceCombat(*zone, now());
  }
};

}  // namespace qv
