// The simulation set kept from one refresh to the next, against a look at
// every (player, NPC) pair made afresh at each refresh (kept here only as the
// reference): twin zones take the same random changes, and after each round
// both must hold the same set, the same pointers and the same active times,
// and `npcActive` must answer alike.
#include "world/npc_activity.hpp"
#include "world/npc_restore.hpp"
#include "world/npc_state.hpp"

#include "support/ready_client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Every NPC within 200 units of a ready, loaded player, found by walking the
// nine index cells around every such player.
void referenceSimulation(server& s, wallTime t) {
  for (const auto& [id, client] : s.clients) {
    if (!client || !client->ready || client->loading) continue;
    auto found = s.characters.find(client->id);
    if (found == s.characters.end() || !found->second || found->second->npc) continue;
    const character& player = *found->second;
    if (!std::isfinite(player.position[0]) || !std::isfinite(player.position[2])) continue;
    const npcCell centre = npcCellOf(player.playfield, player.position);
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      for (std::int64_t dz = -1; dz <= 1; ++dz) {
        auto cell = s.npcCells.find(npcCell{centre.playfield, centre.x + dx, centre.z + dz});
        if (cell == s.npcCells.end()) continue;
        for (const auto& [npcID, npc] : cell->second) {
          const float x = npc->position[0] - player.position[0];
          const float z = npc->position[2] - player.position[2];
          if (x * x + z * z > npcSimulationRange * npcSimulationRange) continue;
          npc->npcActiveUntil = t + npcActiveTime;
          s.simulatedNPCs[npcID] = npc;
        }
      }
    }
  }
  std::erase_if(s.simulatedNPCs, [&](const auto& entry) {
    const auto& [id, npc] = entry;
    auto live = s.characters.find(id);
    return !npc || !(t < npc->npcActiveUntil) || live == s.characters.end() || live->second != npc;
  });
}

bool referenceActive(server& zone, character& npc, wallTime now) {
  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->ready || client->loading) continue;
    auto player = zone.characters.find(client->id);
    if (player == zone.characters.end() || !player->second) continue;
    const character& p = *player->second;
    const double dx = static_cast<double>(p.position[0]) - npc.position[0];
    const double dz = static_cast<double>(p.position[2]) - npc.position[2];
    if (p.playfield != npc.playfield || !(dx * dx + dz * dz <= 40000.0)) continue;
    npc.npcActiveUntil = now + npcActiveTime;
    auto held = zone.characters.find(npc.id);
    if (held != zone.characters.end() && held->second.get() == &npc) zone.simulatedNPCs[npc.id] = held->second;
    return true;
  }
  return now < npc.npcActiveUntil;
}

constexpr std::uint32_t firstNPC = 1'000'000;

struct twin {
  manualClock clk;
  std::unique_ptr<server> zone;
  twin() {
    worldServices services;
    services.clock = &clk;
    services.random = std::make_shared<randomSource>(1);
    zone = newZone(services, 0, wallTime{}, 0, wallTime{});
  }
};

// Positions crowd the cell borders (multiples of 200) and the range's edge.
float coordinate(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_real_distribution<float> any(-50, 850);
  std::uniform_real_distribution<float> near(-0.5f, 0.5f);
  switch (kind(rng)) {
    case 0:
      return 200.0f * float(std::uniform_int_distribution<int>(0, 4)(rng)) + near(rng);
    case 1:
      return std::uniform_int_distribution<int>(0, 20)(rng) == 0 ? std::numeric_limits<float>::quiet_NaN() : 199.99f;
    default:
      return any(rng);
  }
}

TEST(NPCSimulationSet, KeptFromRefreshToRefreshItMatchesALookAtEveryPair) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    twin ref, got;
    const auto both = [&](const std::function<void(server&)>& f) {
      f(*ref.zone);
      f(*got.zone);
    };
    const auto pick = [&](int n) { return static_cast<std::uint32_t>(std::uniform_int_distribution<int>(1, n)(rng)); };
    for (std::uint32_t id = 1; id <= 12; ++id) {
      const vec3 at{coordinate(rng), 0, coordinate(rng)};
      both([&](server& z) {
        auto p = std::make_shared<character>();
        p->id = id;
        p->playfield = 950;
        p->position = at;
        z.characters[id] = p;
        z.clients[id] = readyClient(id, nullptr, false);
      });
    }
    for (std::uint32_t n = 0; n < 60; ++n) {
      const vec3 at{coordinate(rng), 0, coordinate(rng)};
      both([&](server& z) {
        auto npc = std::make_shared<character>();
        npc->id = firstNPC + n;
        npc->npc = true;
        npc->playfield = 950;
        npc->position = at;
        addNPC(z, npc);
      });
    }

    for (int round = 0; round < 150; ++round) {
      for (int change = std::uniform_int_distribution<int>(0, 6)(rng); change > 0; --change) {
        const std::uint32_t player = pick(14), npc = firstNPC + pick(70) - 1;
        const vec3 at{coordinate(rng), 0, coordinate(rng)};
        const int what = std::uniform_int_distribution<int>(0, 11)(rng);
        both([&](server& z) {
          auto p = z.characters.find(player);
          auto c = z.clients.find(player);
          auto n = z.characters.find(npc);
          switch (what) {
            case 0:  // a player walks, or a new one stands somewhere
              if (p != z.characters.end()) {
                p->second->position = at;
              } else {
                auto fresh = std::make_shared<character>();
                fresh->id = player;
                fresh->playfield = 950;
                fresh->position = at;
                z.characters[player] = fresh;
              }
              break;
            case 1:  // a client comes, goes, loads or turns ready
              if (c == z.clients.end()) z.clients[player] = readyClient(player, nullptr, false);
              else if (round % 3 == 0) z.clients.erase(c);
              else if (round % 3 == 1) c->second->loading = !c->second->loading;
              else c->second->ready = !c->second->ready;
              break;
            case 2:  // a player changes playfield
              if (p != z.characters.end()) p->second->playfield = p->second->playfield == 950 ? 951 : 950;
              break;
            case 3:  // an NPC walks and is refiled
            case 4:
              if (n != z.characters.end()) {
                n->second->position = at;
                indexNPC(z, n->second);
              }
              break;
            case 5:  // an NPC moves and is not refiled yet
              if (n != z.characters.end()) n->second->position = at;
              break;
            case 6: {  // an NPC's record is replaced, refiled or not
              if (n == z.characters.end()) break;
              auto copy = std::make_shared<character>(*n->second);
              n->second = copy;
              if (round % 2 == 0) indexNPC(z, copy);
              break;
            }
            case 7:  // an NPC leaves the zone, or comes back
              if (n != z.characters.end()) {
                removeNPC(z, npc);
              } else {
                auto fresh = std::make_shared<character>();
                fresh->id = npc;
                fresh->npc = true;
                fresh->playfield = 950;
                fresh->position = at;
                addNPC(z, fresh);
              }
              break;
            case 8:  // a player record is replaced
              if (p != z.characters.end()) p->second = std::make_shared<character>(*p->second);
              break;
            case 9:  // an NPC changes playfield and is refiled
              if (n != z.characters.end()) {
                n->second->playfield = 951;
                indexNPC(z, n->second);
              }
              break;
            default:
              break;
          }
        });
      }
      const auto step = std::chrono::seconds(std::uniform_int_distribution<int>(0, 400)(rng));
      ref.clk.advance(step);
      got.clk.advance(step);
      const wallTime t = ref.clk.wallNow();
      referenceSimulation(*ref.zone, t);
      const auto& set = simulationNPCs(*got.zone, t);
      const std::string where = "seed " + std::to_string(seed) + ", round " + std::to_string(round);
      ASSERT_EQ(npcIDs(set), npcIDs(ref.zone->simulatedNPCs)) << where;
      for (const auto& [id, npc] : set) ASSERT_EQ(npc, got.zone->characters.at(id)) << where;
      for (const auto& [id, c] : ref.zone->characters) {
        ASSERT_EQ(c->npcActiveUntil, got.zone->characters.at(id)->npcActiveUntil) << where << ", character " << id;
      }
      // Asked again at the same time, or about one NPC later in the step.
      if (round % 4 == 0) {
        ASSERT_EQ(npcIDs(simulationNPCs(*got.zone, t)), npcIDs(ref.zone->simulatedNPCs)) << where;
      }
      const std::uint32_t asked = firstNPC + pick(70) - 1;
      auto r = ref.zone->characters.find(asked);
      if (r != ref.zone->characters.end()) {
        const wallTime when = round % 2 == 0 ? t : t + 1s;
        ASSERT_EQ(npcActive(*got.zone, *got.zone->characters.at(asked), when),
                  referenceActive(*ref.zone, *r->second, when))
            << where;
        ASSERT_EQ(npcIDs(got.zone->simulatedNPCs), npcIDs(ref.zone->simulatedNPCs)) << where;
        ASSERT_EQ(r->second->npcActiveUntil, got.zone->characters.at(asked)->npcActiveUntil) << where;
      }
    }
  }
}

}  // namespace
}  // namespace qv
