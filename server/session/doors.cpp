/*
 * Builds door messages and runs the automatic city doors. On each call, advanceCityDoors works out
 * whether a door should be open from the players near it, stores a changed state in the zone's
 * door table and queues the status for the clients in that playfield. cityDoorPackets reads the
 * same table to list the current states for one character. Both do nothing when the zone has no
 * door table or no links.
 */
#include "session/doors.hpp"
#include "stats/stat_ids.hpp"

#include "gamedata/load.hpp"
#include "item_rules/equipment_rules.hpp"
#include "items/item_templates.hpp"
#include "items/requirements.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "protocol/packet_reader.hpp"
#include "session/world_items.hpp"
#include "gamedata/zone_links.hpp"
#include "protocol/identity_types.hpp"

#include <cmath>
#include <map>

namespace qv {

namespace {

constexpr std::uint32_t firstDoorFlag = 0x40;
constexpr std::uint32_t secondDoorFlag = 0x80;
constexpr std::uint32_t doorListWord = 1009;
// A closed door opens for a player within 5 units; an open one stays open
// while one is within 6.
constexpr float cityDoorOpenReach = 5;
// The gap between the two reaches stops a door from flapping when a player stands at the edge: at
// 5.5 units a closed door stays closed and an open one stays open.
constexpr float cityDoorStayReach = 6;
constexpr float cityDoorHeightReach = 8;

// A true result also proves that the client's character exists, which advanceCityDoors relies on.
bool seesSceneOf(const worldClient& client, const server& zone, std::uint32_t playfield) {
  if (!client.target || !client.ready || client.loading) return false;
  const auto found = zone.characters.find(client.id);
  return found != zone.characters.end() && found->second && found->second->playfield == playfield;
}

}  // namespace

result<std::vector<std::uint8_t>> doorPacket(const gameContent& content, std::uint32_t playfield, std::uint32_t doorID,
                                             std::uint32_t doorTemplate, const vec3& position,
                                             const quaternion& rotation, bool firstFlag, bool secondFlag) {
  const Item* record = content.item(doorTemplate);
  if (!record || record->Kind() != doorIdentity) return fail(errorf("invalid door template {}", doorTemplate));
  // Both door bits are cleared first, so the arguments alone decide them: template flags 0xC1 with
  // only firstFlag set give 0x41.
  std::uint32_t flags = static_cast<std::uint32_t>(recordStat(record, flagsStat)) & ~(firstDoorFlag | secondDoorFlag);
  if (firstFlag) flags |= firstDoorFlag;
  if (secondFlag) flags |= secondDoorFlag;
  packetWriter body;
  body.bytes(simpleItemBody(content, doorTemplate, playfield, {{0, flags}}, position, rotation));
  for (std::uint32_t w : {2u, 0u, doorListWord, 2u, 0u}) body.u32(w);
  return messagePacket(doorMessage, doorIdentity, doorID, body.written());
}

std::vector<std::uint8_t> doorStatusPacket(std::uint32_t doorID, std::uint8_t first, bool open, std::uint8_t third) {
  packetWriter body(15);
  body.u32(2);
  body.u8(first);
  body.u8(open ? 1 : 0);
  body.u32(0);
  body.u8(third);
  body.u32(doorListWord);
  return messagePacket(doorStatusMessage, doorIdentity, doorID, body.written());
}

gameMessages cityDoorPackets(const server& zone, const character& c) {
  gameMessages out;
  if (!zone.cityDoors || !zone.zoneLinks) return out;
  for (const zoneDoor& door : linksOf(*zone.zoneLinks, targetLinkSet, c.playfield).Doors) {
    // A linked door without an entry in the table is left out.
    const auto state = zone.cityDoors->find(doorOrigin{c.playfield, door.ID});
    if (state != zone.cityDoors->end()) out.push_back(doorStatusPacket(door.ID, 0, state->second, 1));
  }
  return out;
}

void advanceCityDoors(server& zone, wallTime now, combatOutbox& outbox) {
  if (!zone.cityDoors || !zone.zoneLinks) return;
  const movementTables tables = movementTablesOf(zone);
  // Each player's predicted place, worked out once per step.
  std::map<std::uint32_t, vec3> predictedAt;
  // `open` refers to the table entry itself, so assigning it below stores the new state.
  for (auto& [origin, open] : *zone.cityDoors) {
    // A zone tied to one playfield skips the doors of others.
    if (zone.zone && origin.playfield != zone.playfield) continue;
    const zoneDoor* door = nullptr;
    for (const zoneDoor& d : linksOf(*zone.zoneLinks, targetLinkSet, origin.playfield).Doors) {
      if (d.ID == origin.door) {
        door = &d;
        break;
      }
    }
    // An entry whose door is no longer among the links keeps its state.
    if (!door) continue;
    const float reach = open ? cityDoorStayReach : cityDoorOpenReach;
    bool wanted = false;
    for (const auto& [id, client] : zone.clients) {
      if (!client || !seesSceneOf(*client, zone, origin.playfield)) continue;
      const character& live = *zone.characters.at(client->id);
      if (live.health == 0) continue;
      auto at = predictedAt.find(live.id);
      if (at == predictedAt.end()) at = predictedAt.emplace(live.id, predictedPosition(tables, live, now)).first;
      const float dx = at->second[0] - door->Position[0];
      const float dz = at->second[2] - door->Position[2];
      // The ground distance is compared squared and the height apart from it. With dx 3 and dz 4
      // the sum is 25: too far to open a closed door (25 >= 25), near enough to hold an open one
      // (25 < 36).
      if (dx * dx + dz * dz >= reach * reach || std::fabs(at->second[1] - door->Position[1]) >= cityDoorHeightReach)
        continue;
      // Checked for staying open too, so a player who doesn't meet the requirements can't hold the
      // door.
      if (requirementsMet(door->Requirements, statTestOf(*zone.statTables, live))) {
        wanted = true;
        break;
      }
    }
    // An unchanged door sends nothing.
    if (wanted == open) continue;
    open = wanted;
    const sharedPacket status = sharePacket(doorStatusPacket(door->ID, 0, open, 1));
    for (const auto& [id, client] : zone.clients) {
      if (client && seesSceneOf(*client, zone, origin.playfield)) queuePacket(outbox, client, status);
    }
  }
}

}  // namespace qv
