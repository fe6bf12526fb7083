/*
 * Builds the packets that show a player its team, and queues a character's health and nano display
 * for its mates. Mates are read from this zone when they are here and otherwise asked of the
 * world, so building a roster or a team side can wait on another task. Each full resource message
 * records in the viewer's client the bonuses behind its maximums. The single stats queued later,
 * during a fight, are corrected with that record, so both kinds of message agree on the bonuses
 * the viewer was shown.
 */
#include "stats/stat_ids.hpp"
#include "team_rules/team_packets.hpp"

#include "combat/combat_ticks.hpp"
#include "items/equipment.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "teams/teams.hpp"
#include "world/character_stats.hpp"
#include "world/output.hpp"
#include "world/world_runtime.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace qv {

namespace {

// The display values of stats 343 and 364, by breed (appearance bits 4 to 6).
constexpr std::array<std::uint32_t, 8> healthDisplay{2, 3, 3, 2, 4, 6, 2, 2};
constexpr std::array<std::uint32_t, 8> nanoDisplay{2, 3, 3, 4, 2, 1, 2, 2};

// Bits 9 and 10 hold the side, 0 to 3: an appearance of 0x400 gives 2.
std::uint16_t teamSideOf(const character& c) { return static_cast<std::uint16_t>((c.appearance >> 9) & 3); }

// Whether the character fights or some character of the zone attacks it.
bool inTeamCombat(const server& zone, const character& c) {
  if (c.fighting != 0) return true;
  for (const auto& [id, other] : zone.fighting) {
    if (other && other->fighting == c.id) return true;
  }
  return false;
}

// The side every member shares, 0 when two differ.
std::uint32_t sharedSide(const std::vector<playerPresence>& members) {
  if (members.empty()) return 0;
  for (const auto& m : members) {
    // An offline mate carries side 0, so it makes a team of side 2 show 0.
    if (m.side != members.front().side) return 0;
  }
  return members.front().side;
}

// Keeps one entry per member in team order, including those the world does not know.
std::vector<playerPresence> rosterPresence(const server& zone, const playerTeam& team) {
  std::vector<playerPresence> out;
  out.reserve(team.members.size());
  for (std::uint32_t member : team.members) out.push_back(teamMatePresence(zone, member));
  return out;
}

// The client of a team mate that is ready, loaded and in `playfield`.
std::shared_ptr<worldClient> readyMateClient(const server& zone, std::uint32_t member, std::uint32_t playfield) {
  const auto client = zone.clients.find(member);
  if (client == zone.clients.end() || !client->second || !client->second->ready || client->second->loading)
    return nullptr;
  // The character is checked as well as the client, so a caller that gets a client may read the
  // member from `zone.characters` without a null test.
  const auto c = zone.characters.find(member);
  if (c == zone.characters.end() || !c->second || c->second->playfield != playfield) return nullptr;
  return client->second;
}

sharedPacket teamShared(std::vector<std::uint8_t> packet) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(packet));
}

}  // namespace

playerPresence teamMatePresence(const server& zone, std::uint32_t member) {
  if (const auto c = zone.characters.find(member); c != zone.characters.end() && c->second) {
    return playerPresence{member, c->second->name, teamSideOf(*c->second), inTeamCombat(zone, *c->second)};
  }
  playerPresence offline{member, {}, 0, false};
  if (!zone.world) return offline;
  presenceQuery query{member, {}};
  // The reply handle is copied out before the query is moved away, because the answer arrives
  // through it.
  const reply<playerPresence> answer = query.reply;
  // A stopped directory lists nobody.
  if (zone.world->people.send(std::move(query))) return offline;
  playerPresence found = answer.get();
  // An answer about another id counts as not found.
  if (found.id != member) return offline;
  return found;
}

std::vector<std::uint8_t> teamMemberPacket(std::uint32_t recipient, std::uint32_t member, std::uint32_t team,
                                           std::string_view name) {
  const std::string_view shown = name.substr(0, std::min(name.size(), teamNameLimit));
  packetWriter body;
  body.u32(characterIdentity);
  body.u32(member);
  body.u32(teamIdentityType);
  body.u32(team);
  // The length is that of the cut name: a name of 130 bytes is written as 100, followed by the
  // first 100 bytes.
  body.u32(static_cast<std::uint32_t>(shown.size()));
  body.bytes(std::span(reinterpret_cast<const std::uint8_t*>(shown.data()), shown.size()));
  return messagePacket(teamMemberMessage, characterIdentity, recipient, body.written());
}

std::vector<std::uint8_t> teamActionPacket(std::uint32_t recipient, const std::array<std::uint32_t, 5>& words) {
  packetWriter body;
  for (std::uint32_t w : words) body.u32(w);
  return messagePacket(characterActionMessage, characterIdentity, recipient, body.written());
}

std::vector<std::uint8_t> teamNoticePacket(std::uint32_t recipient, std::uint32_t about, teamNoticeReason reason) {
  return teamActionPacket(recipient,
                          {teamNoticeAction, characterIdentity, about, 0, static_cast<std::uint32_t>(reason)});
}

std::vector<std::uint8_t> teamLootOrderPacket(std::uint32_t recipient, std::uint32_t lootOrder) {
  // Order 1 goes out as 4 in the third word, while the reply to a query carries it in the fifth.
  return teamActionPacket(recipient, {teamLootOrderAction, 0, lootOrder + teamLootOrderShown, 0, 0});
}

std::vector<std::uint8_t> teamLeaderPacket(std::uint32_t recipient, const playerTeam& team) {
  return teamActionPacket(recipient, {teamLeaderAction, characterIdentity, team.leader, teamIdentityType, team.id});
}

std::vector<std::uint8_t> teamDeparturePacket(std::uint32_t recipient, std::uint32_t member) {
  return teamActionPacket(recipient, {teamDepartureAction, characterIdentity, member, 0, 0});
}

gameMessages teamPackets(const server& zone, const character& player) {
  if (!player.team) return {};
  const playerTeam& team = *player.team;
  // Fetched once for both the names and the side, since each mate held elsewhere costs a question
  // to the world.
  const std::vector<playerPresence> roster = rosterPresence(zone, team);
  gameMessages out;
  // The player's own entry comes first whatever its place in the roster, so the loop below leaves
  // it out.
  out.push_back(teamMemberPacket(player.id, player.id, team.id, player.name));
  for (const auto& m : roster) {
    if (m.id != player.id) out.push_back(teamMemberPacket(player.id, m.id, team.id, m.name));
  }
  out.push_back(teamLeaderPacket(player.id, team));
  out.push_back(characterStatPacket(player.id, teamSideStat, sharedSide(roster)));
  for (std::uint32_t member : team.members) {
    if (member == player.id || !readyMateClient(zone, member, player.playfield)) continue;
    out.push_back(teamResourcePacket(zone, player.id, *zone.characters.at(member)));
  }
  return out;
}

std::vector<std::uint8_t> teamSidePacket(const server& zone, std::uint32_t member) {
  std::uint32_t side = 0;
  const auto c = zone.characters.find(member);
  if (c != zone.characters.end() && c->second && c->second->team) {
    // Stops at the first member whose side differs.
    const auto& members = c->second->team->members;
    // Unlike `sharedSide`, this looks mates up one at a time, so a difference saves the remaining
    // questions: sides 2, 1, 2 end at the second member with 0.
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::uint16_t s = teamMatePresence(zone, members[i]).side;
      if (i == 0) {
        side = s;
      } else if (s != side) {
        side = 0;
        break;
      }
    }
  }
  return characterStatPacket(member, teamSideStat, side);
}

std::int32_t itemNanoBonus(const server& zone, const character& c) {
  // A character without an inventory has no bonus.
  return c.inventory ? itemsBonus(gameTables(zone), c.inventory->Items, maxNanoStat) : 0;
}

std::vector<std::uint8_t> teamResourcePacket(const server& zone, std::uint32_t viewer, const character& mate) {
  packetWriter body;
  body.u32(characterIdentity);
  body.u32(mate.id);
  for (const auto& [stat, value] : teamResourceStats(zone, mate)) body.u32(value);
  // Remembered per mate for `queueTeamResources`. For a viewer without a client here the packet is
  // still built, but nothing is recorded.
  if (const auto client = zone.clients.find(viewer); client != zone.clients.end() && client->second) {
    client->second->absorbedBonuses[mate.id] =
        resourceBonuses{directHealthBonus(*zone.statTables, mate), itemNanoBonus(zone, mate)};
  }
  return messagePacket(teamResourceMessage, characterIdentity, viewer, body.written());
}

void queueTeamResources(server& zone, combatOutbox& outbox, const character& c) {
  if (!c.team) return;
  const bool fighting = inTeamCombat(zone, c);
  // Filled at the first mate that needs single stats, then reused for the others.
  std::optional<std::array<std::pair<std::uint32_t, std::uint32_t>, 8>> stats;
  for (std::uint32_t member : c.team->members) {
    if (member == c.id) continue;
    const auto client = readyMateClient(zone, member, c.playfield);
    if (!client) continue;
    // The full message also renews the recorded bonuses; the single stats below leave the record
    // as it was.
    if (!fighting || !knows(*client, c)) {
      queuePacket(outbox, client, teamShared(teamResourcePacket(zone, member, c)));
      continue;
    }
    if (!stats) stats = teamResourceStats(zone, c);
    const resourceBonuses shown =
        client->absorbedBonuses.contains(c.id) ? client->absorbedBonuses.at(c.id) : resourceBonuses{};
    for (const auto& [stat, value] : *stats) {
      if (stat == healthStat) continue;
      std::int64_t sent = value;
      // Swaps the current bonus for the one this viewer was last shown: a maximum of 1080 with a
      // bonus of 80 now and 50 then is sent as 1050.
      if (stat == maxHealthStat) sent = sent - directHealthBonus(*zone.statTables, c) + shown.health;
      if (stat == maxNanoStat) sent = sent - itemNanoBonus(zone, c) + shown.nano;
      queuePacket(outbox, client, teamShared(characterStatPacket(c.id, stat, static_cast<std::uint32_t>(sent))));
    }
  }
}

error teamSideChanged::execute(server& zone) {
  const auto it = zone.clients.find(player);
  // A player without a ready client, or one still loading, is passed over without an error.
  if (it == zone.clients.end() || !it->second || !it->second->ready || it->second->loading) return {};
  const auto packet = teamSidePacket(zone, player);
  if (packet.empty()) return {};
  worldClient& client = *it->second;
  if (error err = send(client, packet, zone.clock->wallNow())) {
    // Cleared so that later ready checks pass this client over once a send to it has failed.
    client.ready = false;
    disconnect(client);
    return err;
  }
  return {};
}

std::array<std::pair<std::uint32_t, std::uint32_t>, 8> teamResourceStats(const server& zone, const character& c) {
  const statContent& t = *zone.statTables;
  // The mask gives 0 to 7, which fits the eight entries of both display tables: 0x50 is breed 5,
  // shown as 6 for health and 1 for nano.
  const std::size_t breed = (c.appearance >> 4) & 7;
  const auto [healthInterval, nanoInterval] = regenerationIntervals(t, c);
  return {{{343, healthDisplay[breed]},
           {342, healthInterval},
           {364, nanoDisplay[breed]},
           {363, nanoInterval},
           {214, c.nano},
           {maxNanoStat, maximumNano(t, c)},
           {maxHealthStat, maximumHealth(t, c)},
           {healthStat, c.health}}};
}

}  // namespace qv
