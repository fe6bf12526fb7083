#pragma once
// The zone the rule tests share: a zone on a manual clock whose players'
// clients write to scripted connections, so that a test reads what each one
// was sent. Header only: the tests that include it link the world.
#include "support/scripted_conn.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include "../world/runtime_support.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace qv::testing {

// The scripted connections of a zone's clients, by character id: what each
// client was sent is kept.
struct scriptedClients {
  std::map<std::uint32_t, std::shared_ptr<scriptedConn>> conns;

  // A ready, loaded client of character `id` on `zone` (of the later layout
  // with `later`), on a new scripted connection.
  worldClient& connectTo(server& zone, std::uint32_t id, bool later = false) {
    auto conn = std::make_shared<scriptedConn>(std::vector<std::vector<std::uint8_t>>{});
    conns[id] = conn;
    auto c = readyClient(id, conn, later);
    zone.clients[id] = c;
    return *c;
  }
  // The packets written to a client so far.
  std::vector<std::vector<std::uint8_t>> received(std::uint32_t id) { return splitPackets(conns.at(id)->written()); }
};

struct testZone : scriptedClients {
  manualClock clk;
  std::unique_ptr<server> zone;

  testZone() : zone(makeZone({})) {}

  // A zone of `services`, on this fixture's clock (for a fixture that makes
  // its own in place of the empty one).
  std::unique_ptr<server> makeZone(worldServices services) {
    services.clock = &clk;
    return newZone(services, 0, wallTime{}, 0, wallTime{});
  }

  // A character on `playfield`; ids from 1000000 on are NPCs.
  character& addCharacter(std::uint32_t id, std::uint32_t playfield) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->playfield = playfield;
    c->npc = id >= 1'000'000;
    zone->characters[id] = c;
    return *c;
  }
  // A ready, loaded client of a character added before; what it is sent is kept.
  worldClient& connect(std::uint32_t id, bool later = false) { return connectTo(*zone, id, later); }

  character& player(std::uint32_t id) { return *zone->characters.at(id); }
  worldClient& client(std::uint32_t id) { return *zone->clients.at(id); }
};

}  // namespace qv::testing
