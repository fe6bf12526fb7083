#pragma once
// A zone with a small fight: players with ready scripted clients that see
// the prey, an attackable beast, the attack request and the combat step.
#include "combat/fights.hpp"
#include "combat/handlers.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "world/npc_state.hpp"
#include "support/shipped_content.hpp"

#include "../world/zone_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {

constexpr std::uint32_t stopMessage = 0x4A41203E;
constexpr std::uint32_t prey = 1'000'001;
constexpr std::uint32_t preyMonster = 31004;

inline std::uint32_t typeOf(const std::vector<std::uint8_t>& p) { return getU32(p, 20); }
inline std::uint32_t aboutOf(const std::vector<std::uint8_t>& p) { return getU32(p, 28); }

struct fightTest : zoneTest {
  Monster toad;
  std::map<std::uint32_t, std::size_t> seenBytes;  // of each client's output, read by freshPackets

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
    connect(id).npcs.insert(prey);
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
  error request(std::uint32_t id, std::uint32_t type, std::vector<std::uint32_t> words) {
    std::vector<std::uint8_t> m(16 + 4 * words.size() + (type == attackMessage ? 1 : 0));
    putU32(m, 0, type);
    putU32(m, 4, characterIdentity);
    putU32(m, 8, id);
    for (std::size_t i = 0; i < words.size(); ++i) putU32(m, 16 + 4 * i, words[i]);
    return handleCombat(*zone, zone->clients.at(id), m);
  }
  // The stat tables read item and nano records from this test's content.
  void readRecordsFromContent() {
    auto tables = std::make_shared<statContent>(*zone->statTables);
    tables->records = &content;
    zone->statTables = tables;
  }
  // The packets written to a client since the last call.
  std::vector<std::vector<std::uint8_t>> freshPackets(std::uint32_t id) {
    const auto all = conns.at(id)->written();
    std::size_t& seen = seenBytes[id];
    const std::vector<std::uint8_t> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return splitPackets(fresh);
  }
  // What a later-layout client received since the last call: each message's
  // type (at 16) and body words (from 29).
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> laterAnswers(std::uint32_t id) {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> out;
    for (const auto& p : freshPackets(id)) {
      std::vector<std::uint32_t> words;
      for (std::size_t at = 29; at + 4 <= p.size(); at += 4) words.push_back(getU32(p, at));
      out.emplace_back(getU32(p, 16), words);
    }
    return out;
  }
  error attack(std::uint32_t id, std::uint32_t target) {
    return request(id, attackMessage, {characterIdentity, target});
  }
  void step(std::chrono::seconds dt) {
    clk.advance(dt);
    advanceCombat(*zone, now());
  }
};

}  // namespace qv
