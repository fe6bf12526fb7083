// Who sees whom in one playfield: the 250 ms player interest refresh and the
// NPC interest of every client, each beside a brute-force check of all pairs
// that takes the same decisions, evenly spread and with everyone in one cell.
// A plain program: prints the time per refresh and the ratio.
#include "session/interest.hpp"

#include "null_conn.hpp"
#include "world/npc_state.hpp"

#include "../tests/support/ready_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

namespace {

using namespace qv;
using steady = std::chrono::steady_clock;

constexpr std::uint32_t playfield = 1;

struct world {
  manualClock clk;
  std::unique_ptr<server> zone;

  world(int players, int npcs, float side) {
    worldServices services;
    services.clock = &clk;
    services.random = std::make_shared<randomSource>(7);
    services.statTables = std::make_shared<statContent>();
    zone = newZone(services, 0, wallTime{}, 0, wallTime{});
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> along(0, side);
    auto conn = std::make_shared<nullConn>();
    for (int i = 0; i < players; ++i) {
      auto c = std::make_shared<character>();
      c->id = static_cast<std::uint32_t>(i + 1);
      c->playfield = playfield;
      c->position = {along(rng), 0, along(rng)};
      c->rotation = {0, 0, 0, 1};
      c->health = 100;
      zone->characters[c->id] = c;
      auto client = readyClient(c->id, conn, false);
      zone->clients[c->id] = client;
      // As the join does: the client feeds the zone's viewer index.
      attachViewer(zone->viewers, *client);
    }
    for (int i = 0; i < npcs; ++i) {
      auto c = std::make_shared<character>();
      c->id = static_cast<std::uint32_t>(1'000'000 + i);
      c->npc = true;
      c->playfield = playfield;
      c->position = {along(rng), 0, along(rng)};
      c->rotation = {0, 0, 0, 1};
      c->health = 100;
      zone->characters[c->id] = c;
      zone->npcCells[npcCellOf(playfield, c->position)][c->id] = c;
    }
  }
};

double squared(const vec3& a, const vec3& b) {
  const double dx = static_cast<double>(a[0]) - b[0];
  const double dz = static_cast<double>(a[2]) - b[2];
  return dx * dx + dz * dz;
}

// The decisions of the player refresh, taken by looking at every pair.
std::size_t allPlayerPairs(const server& zone) {
  std::size_t changes = 0;
  for (const auto& [id, client] : zone.clients) {
    const character& self = *zone.characters.at(client->id);
    for (const auto& [otherID, other] : zone.clients) {
      if (otherID == id) continue;
      const double d = squared(zone.characters.at(otherID)->position, self.position);
      const bool shown = client->players.contains(otherID);
      changes += shown ? !(d <= 40000) : d <= 32400;
    }
  }
  return changes;
}

// The decisions of the NPC interest of every client, over every NPC.
std::size_t allNPCPairs(const server& zone) {
  std::size_t changes = 0;
  for (const auto& [id, client] : zone.clients) {
    const character& self = *zone.characters.at(client->id);
    for (const auto& [cell, npcs] : zone.npcCells) {
      for (const auto& [npcID, npc] : npcs) {
        const double d = squared(npc->position, self.position);
        const bool shown = client->npcs.contains(npcID);
        changes += shown ? !(d <= 40000) : d <= 32400;
      }
    }
  }
  return changes;
}

std::size_t refreshNPCs(server& zone, wallTime now) {
  std::size_t messages = 0;
  for (auto& [id, client] : zone.clients) messages += updateNPCInterest(zone, *client, now).size();
  return messages;
}

template <class F>
double millisecondsPer(int rounds, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = steady::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(steady::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void report(const char* layout, int players, int npcs, float side, int rounds) {
  world w(players, npcs, side);
  server& zone = *w.zone;
  const wallTime now = w.clk.wallNow();
  // The first round shows everyone what is near; the rounds measured are the
  // steady state of a zone where nobody moved.
  const auto firstStart = steady::now();
  refreshPlayerInterest(zone, now);
  const double firstPlayers = std::chrono::duration<double, std::milli>(steady::now() - firstStart).count();
  const auto firstNPCStart = steady::now();
  std::size_t sink = refreshNPCs(zone, now);
  const double firstNPCs = std::chrono::duration<double, std::milli>(steady::now() - firstNPCStart).count();

  const double grid = millisecondsPer(rounds, [&] { refreshPlayerInterest(zone, now); });
  const double pairs = millisecondsPer(rounds, [&] { sink += allPlayerPairs(zone); });
  const double npcGrid = millisecondsPer(rounds, [&] { sink += refreshNPCs(zone, now); });
  const double npcPairs = millisecondsPer(rounds, [&] { sink += allNPCPairs(zone); });
  std::size_t shown = 0, npcsShown = 0;
  for (const auto& [id, client] : zone.clients) {
    shown += client->players.size();
    npcsShown += client->npcs.size();
  }
  std::printf("%-12s players: first %8.2f ms, refresh %8.3f ms, all pairs %8.3f ms, ratio %6.1f  (%.1f seen each)\n",
              layout, firstPlayers, grid, pairs, pairs / grid, static_cast<double>(shown) / players);
  std::printf("%-12s NPCs:    first %8.2f ms, refresh %8.3f ms, all pairs %8.3f ms, ratio %6.1f  (%.1f seen each)%s\n",
              layout, firstNPCs, npcGrid, npcPairs, npcPairs / npcGrid, static_cast<double>(npcsShown) / players,
              sink == 0 ? "" : " ");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::printf("1,000 players and 10,000 NPCs in one playfield; median of %d rounds\n", rounds);
  // 4,000 x 4,000 units: about six players and sixty NPCs within 180 units of each player.
  report("spread", 1000, 10000, 4000, rounds);
  // Everyone inside one 120 x 120 square of one cell: all see all. Showing
  // everyone to everyone first (a million player and ten million NPC
  // snapshots) takes minutes, so this case is asked for by name.
  if (argc > 2 && std::string_view(argv[2]) == "one-cell")
    report("one cell", 1000, 10000, 120, std::max(1, rounds / 4));
  return 0;
}
