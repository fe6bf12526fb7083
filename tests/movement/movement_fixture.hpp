#pragma once
// A zone without a database for the movement handlers and the movement step:
// a manual clock, a small game content (playfield 950 outdoor, 951 not), and
// players whose clients write to scripted connections.
#include "gamedata/load.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "support/scripted_conn.hpp"
#include "support/test_zone.hpp"
#include "world/character_record.hpp"
#include "world/state.hpp"

#include "../world/runtime_support.hpp"

#include <bit>
#include <map>
#include <memory>
#include <vector>

namespace qv::testing_session {

inline constexpr std::uint32_t outdoors = 950;
inline constexpr std::uint32_t indoors = 951;

struct movementZone : testing::testZone {
  gameContent content;

  movementZone() {
    content.Playfields[outdoors].Outdoor = true;
    content.Playfields[indoors].Outdoor = false;
    auto tables = std::make_shared<statContent>();
    tables->breedBase[1] = {6, 6, 6, 6, 6, 6};
    worldServices services;
    services.statTables = tables;
    services.content = &content;
    zone = makeZone(services);
  }

  movementTables tables() const { return movementTablesOf(*zone); }

  // A live player with a ready, loaded client, its profile saved as it is
  // (so saving it writes nothing) and its movement prepared now.
  character& add(std::uint32_t id, std::uint32_t playfield = outdoors, bool later = false) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->playfield = playfield;
    c->position = {100, 10, 100};
    c->rotation = {0, 0, 0, 1};
    c->appearance = (1 << 4) | (2 << 7);
    c->health = 500;
    c->stats.Speed.RunSpeed = 200;
    c->savedProfile = profile(*zone->statTables, *c);
    prepare(tables(), movementOf(*c), *c, clk.wallNow());
    zone->characters[id] = c;
    connect(id, later);
    return *c;
  }
  // Lets `viewer` see `seen`.
  void sees(std::uint32_t viewer, std::uint32_t seen) { zone->clients.at(viewer)->players.insert(seen); }

  std::shared_ptr<worldClient> client(std::uint32_t id) { return zone->clients.at(id); }
};

inline std::uint32_t typeOf(const std::vector<std::uint8_t>& packet) { return getU32(packet, messageTypeOffset); }
inline float floatAt(std::span<const std::uint8_t> b, std::size_t at) { return std::bit_cast<float>(getU32(b, at)); }

// The stat messages' (id, value) pairs among the packets.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> statsIn(const std::vector<std::vector<std::uint8_t>>& ps) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& p : ps) {
    if (typeOf(p) == 0x2B333D6E) out.emplace_back(getU32(p, messageHeaderSize), getU32(p, messageHeaderSize + 4));
  }
  return out;
}

}  // namespace qv::testing_session
