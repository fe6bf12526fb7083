#pragma once
// A zone with players whose clients record what they are sent, and NPCs
// filed in the zone's index: the ground the NPC step, pursuit and navigation
// tests stand on.
#include "npc/npc_types.hpp"
#include "protocol/bytes.hpp"
#include "support/scripted_conn.hpp"
#include "world/npc_restore.hpp"
#include "world/npc_state.hpp"

#include "../world/runtime_support.hpp"
#include "../world/zone_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace qv::npctest {

inline constexpr std::uint32_t routeMessage = 0x260F3671;
inline constexpr std::uint32_t movementStateMessage = 0x54111123;

inline std::uint32_t typeOf(const std::vector<std::uint8_t>& p) { return getU32(p, 20); }
inline std::uint32_t aboutOf(const std::vector<std::uint8_t>& p) { return getU32(p, 28); }

struct npcZoneTest : zoneTest {
  // A player with a ready, loaded client on `playfield`.
  std::shared_ptr<character> addPlayer(std::uint32_t id, vec3 at, std::uint32_t playfield = 950) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = "P" + std::to_string(id);
    c->playfield = playfield;
    c->position = at;
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = 1;
    c->health = 100;
    zone->characters[id] = c;
    connect(id);
    return c;
  }

  // A roaming creature (breed 6) at its home, in the index.
  std::shared_ptr<character> addRoamer(std::uint32_t id, vec3 at, std::uint32_t playfield = 950) {
    auto npc = addNPC(id, playfield, at);
    npc->appearance = 6 << 4;
    indexNPC(*zone, npc);
    return npc;
  }

  // Every game message the player's client was sent so far (and forgets them).
  std::vector<std::vector<std::uint8_t>> received(std::uint32_t id) {
    auto all = splitPackets(conns.at(id)->written());
    std::vector<std::vector<std::uint8_t>> fresh(all.begin() + std::ptrdiff_t(seen[id]), all.end());
    seen[id] = all.size();
    return fresh;
  }
  // Of them, the messages of `type` about `about`.
  std::vector<std::vector<std::uint8_t>> receivedOf(std::uint32_t id, std::uint32_t type, std::uint32_t about) {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& p : received(id)) {
      if (typeOf(p) == type && aboutOf(p) == about) out.push_back(std::move(p));
    }
    return out;
  }

  std::map<std::uint32_t, std::size_t> seen;
};

}  // namespace qv::npctest
