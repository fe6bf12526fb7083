// Game messages through the dispatch table into a zone, in process: three
// players (two of the later layout) with items, the first two in a team led
// by the first, two NPCs, the shipped game content, a manual clock. Every handler the table names is reached, new
// ones as soon as their row lands. A message may end its connection (an
// error); a crash, a sanitizer report or a character left where it cannot be
// stored is a fault.
//
// Input: records of a control byte, a 16-bit big-endian length and that many
// message bytes (from the message header on). Control bits 0-1 pick the
// sending player; bit 2 writes the sender's identity (50000, its id) over
// bytes 4-11; bits 3-4 advance the clock by 0, 0.1 s, 1 s or 5 s first; bit 5
// runs the players' movement step after the message. A message under 16
// bytes is not sent (so a record can be a bare tick).
#include "fuzz_targets.hpp"

#include "assets/embedded_fs.hpp"
#include "dispatch/dispatch.hpp"
#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "movement/movement.hpp"
#include "npc/npc_types.hpp"
#include "protocol/bytes.hpp"
#include "movement/player_movement.hpp"
#include "stats/stats.hpp"
#include "support/ready_client.hpp"
#include "support/scripted_conn.hpp"
#include "teams/teams.hpp"
#include "world/character_record.hpp"
#include "world/npc_restore.hpp"
#include "world/state.hpp"

#include <cmath>
#include <cstdlib>
#include <memory>

namespace qv {

namespace {

constexpr std::uint32_t playfield = 705;
constexpr std::uint32_t players[] = {50001, 50002, 50003};

struct fuzzWorld {
  manualClock clk;
  worldServices services;
  std::vector<ownedItem> carried;

  fuzzWorld() {
    if (error e = loadGameData(embeddedFiles().sub("gamedata"))) std::abort();
    services.clock = &clk;
    services.statTables = std::shared_ptr<const statContent>(&gameStatContent(), [](const statContent*) {});
    // Two items the shipped shops sell: real templates, so item rules look
    // further than "unknown item".
    for (const auto& [shop, stock] : gameData().ShopStock) {
      for (const ShopItem& s : stock) {
        if (carried.size() == 2) break;
        carried.push_back(ownedItem{.ID = static_cast<std::uint32_t>(carried.size() + 1),
                                    .Type = 0,
                                    .Template = s.Template,
                                    .Quality = s.Quality,
                                    .Slot = firstInventorySlot + static_cast<std::uint32_t>(carried.size()),
                                    .Count = 1});
      }
      if (carried.size() == 2) break;
    }
  }

  // A fresh zone for each input, so that every input runs alike.
  std::unique_ptr<server> zone(std::map<std::uint32_t, std::shared_ptr<testing::scriptedConn>>& conns) {
    auto z = newZone(services, 0, clk.wallNow(), 0, wallTime{});
    z->playfield = playfield;
    for (std::size_t i = 0; i < std::size(players); ++i) {
      const std::uint32_t id = players[i];
      auto c = std::make_shared<character>();
      c->id = id;
      c->name = "Fuzz " + std::to_string(i);
      c->playfield = playfield;
      c->position = {100.0f + 2.0f * float(i), 10, 100};
      c->rotation = {0, 0, 0, 1};
      c->appearance = (1 << 4) | (2 << 7);
      c->level = 10;
      c->health = 500;
      c->nano = 300;
      c->stats.Speed.RunSpeed = 200;
      playerInventory inv;
      inv.Credits = 1000;
      inv.Items = carried;
      inv.LastID = static_cast<std::uint32_t>(carried.size());
      c->inventory = box<playerInventory>::of(std::move(inv));
      c->savedProfile = profile(*z->statTables, *c);
      c->savedPosition = currentPosition(*c);
      z->characters[id] = c;
      auto conn = std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{});
      conns[id] = conn;
      z->clients[id] = readyClient(id, conn, i > 0);
    }
    // A stored team has a row id and a revision; without a database writer
    // its changes fail as a closed writer, after every check of the handler.
    const auto team = std::make_shared<const playerTeam>(
        playerTeam{.id = 1, .revision = 1, .leader = players[0], .lootOrder = 0, .members = {players[0], players[1]}});
    for (const std::uint32_t member : team->members) {
      z->characters[member]->team = team;
      z->characters[member]->teamRevision = team->revision;
    }
    for (auto& [id, client] : z->clients) {
      for (std::uint32_t other : players) {
        if (other != id) client->players.insert(other);
      }
    }
    for (std::uint32_t i = 0; i < 2; ++i) {
      auto npc = std::make_shared<character>();
      npc->id = 1'000'000 + i;
      npc->npc = true;
      npc->name = "Fuzz NPC " + std::to_string(i);
      npc->playfield = playfield;
      npc->position = {104.0f + 3.0f * float(i), 10, 104};
      npc->rotation = {0, 0, 0, 1};
      npc->level = 5;
      npc->health = 200;
      if (i == 1) {
        // The second NPC is the pet of the second player (later layout), so
        // that pet commands reach their pet.
        npc->pet = box<ownedPet>::of(ownedPet{.owner = players[1], .program = 43324, .expiresAt = {}, .paused = false});
        z->characters[players[1]]->pets.insert(npc->id);
        z->petExpiry.push_back(npc);
      }
      addNPC(*z, npc);
    }
    return z;
  }
};

bool storable(const character& c) {
  for (float v : c.position)
    if (!std::isfinite(v)) return false;
  for (float v : c.rotation)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

int fuzzWorldMessage(const std::uint8_t* data, std::size_t size) {
  static fuzzWorld w;
  std::map<std::uint32_t, std::shared_ptr<testing::scriptedConn>> conns;
  const auto zone = w.zone(conns);
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t control = data[at];
    const std::size_t length = std::size_t(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    std::vector<std::uint8_t> message(data + at, data + std::min(size, at + length));
    at += message.size();
    const std::uint32_t id = players[(control & 3) % std::size(players)];
    if ((control & 4) != 0 && message.size() >= 12) {
      putU32(message, 4, 50000);
      putU32(message, 8, id);
    }
    static constexpr std::chrono::milliseconds steps[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(100),
                                                          std::chrono::milliseconds(1000),
                                                          std::chrono::milliseconds(5000)};
    w.clk.advance(steps[(control >> 3) & 3]);
    const auto client = zone->clients.find(id);
    // Without a world directory the zone runs the mission messages itself.
    if (client != zone->clients.end() && message.size() >= 16) {
      (void)handleWorldMessage(*zone, client->second, message);
    }
    if ((control & 32) != 0) advancePlayerMovement(*zone, w.clk.wallNow());
    for (const auto& [cid, c] : zone->characters) {
      if (c && !storable(*c)) std::abort();
    }
  }
  return 0;
}

}  // namespace qv
