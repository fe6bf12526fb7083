/*
 * Builds the messages that bring a client up to date with players already moving, and with players
 * and pets already following. playerMovementReplay works from each player's stored movement state;
 * both forms of playerFollowReplay end in followReplayOf and differ in where the candidates come
 * from. followersNow gathers those candidates up front, so that one pass over the zone can serve
 * several clients. A null `seen` means no narrowing for players, and no pet messages.
 */
#include "movement/follow_replay.hpp"
#include "protocol/message_types.hpp"

#include "gamedata/types.hpp"
#include "movement/collision.hpp"
#include "movement/follow_rule.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "movement/movement_packets.hpp"
#include "movement/movement_stats.hpp"
#include "npc/npc_types.hpp"
#include "protocol/bytes.hpp"
#include "world/combat_outbox.hpp"
#include "world/follow_packets.hpp"
#include "protocol/identity_types.hpp"

#include <array>
#include <bit>

namespace qv {

namespace {
constexpr std::uint32_t moveBackward = 3;
constexpr std::uint32_t positionUpdate = 20;
// Where the follower's position sits in a replayed follow message's body.
constexpr std::size_t followPositionOffset = 13;

void append(gameMessages& to, gameMessages from) {
  for (auto& m : from) to.push_back(std::move(m));
}

bool inSeen(const std::set<std::uint32_t>* seen, std::uint32_t id) { return seen && seen->contains(id); }

// The client's character, or null while it has none in the zone.
const character* ownCharacter(const server& zone, const worldClient& client) {
  const auto it = zone.characters.find(client.id);
  return it == zone.characters.end() ? nullptr : it->second.get();
}

// Players whose client is not ready, or is still loading, are left out of both replays.
bool loaded(const worldClient& client) { return client.ready && !client.loading; }

bool walksOrRuns(const playerMovement& m) { return m.components[0] == modeWalk || m.components[0] == modeRun; }

// Whether a worn item of the character grants flight.
bool carriesFlightItem(const movementTables& t, const character& c) {
  bool found = false;
  for (const carriedItem& item : carriedItems(c)) {
    wearFunctions(t.content, item, [&](const ItemFunction& low, const ItemFunction&) {
      // Answering false on a hit ends the walk, so a later function cannot overwrite found.
      found = low.ID == flightFunction;
      return !found;
    });
    if (found) return true;
  }
  return false;
}

// No velocity, no input, no vertical speed and not falling.
bool motionless(const playerMovement& m) {
  return m.velocity[0] == 0 && m.velocity[1] == 0 && m.velocity[2] == 0 && m.forward == 0 && m.strafe == 0 &&
         m.turn == 0 && m.vertical == 0 && m.verticalVelocity == 0 && !m.falling;
}

std::vector<std::uint8_t> runStatePacket(const character& c) {
  std::array<std::uint8_t, 4> body{};
  putU32(body, 0, c.running ? runAction : walkAction);
  return messagePacket(runStateMessage, characterIdentity, c.id, body);
}

}  // namespace

gameMessages playerMovementReplay(server& zone, const worldClient& client, wallTime now,
                                  const std::set<std::uint32_t>* seen) {
  gameMessages out;
  const character* own = ownCharacter(zone, client);
  if (!own) return out;
  const movementTables t = movementTablesOf(zone);
  for (const auto& [id, theirs] : zone.clients) {
    // The client itself is left out here, though the follow replay does include it.
    if (id == client.id || !client.players.contains(id) || (seen && !seen->contains(id))) continue;
    if (!theirs || !loaded(*theirs)) continue;
    const character* p = ownCharacter(zone, *theirs);
    if (!p || p->playfield != own->playfield || !p->movement) continue;
    const playerMovement& m = *p->movement;
    // A walking or running player with a flight item is replayed even when standing still or
    // following; the two tests below apply to the rest.
    const bool flightItem = walksOrRuns(m) && carriesFlightItem(t, *p);
    if (!flightItem) {
      if (motionless(m) && !flyingState(*p)) continue;
      // A follower is left to the follow replay, unless its direction is negative.
      if (p->followTarget != 0 && m.direction >= 0) continue;
    }
    character copy = *p;
    // The advance to `now` is done on the copy, from which the single packets below are built; the
    // mass packets use the stored character. A follower is not advanced.
    if (copy.followTarget == 0) advanceMovement(t, copy, now);
    append(out, playerMovementMassPackets(zone, *p));
    if (m.direction < 0) {
      // The stop goes out first; the other way round it would arrive after the start and have the
      // last word.
      out.push_back(npcMovementPacket(copy, stopBackwardAction));
      out.push_back(npcMovementPacket(copy, moveBackward));
    }
    // The mode is asked again of the copy, as the advance has worked on it since the first test.
    if (flightItem && walksOrRuns(*copy.movement)) {
      out.push_back(runStatePacket(copy));
      out.push_back(npcMovementPacket(copy, positionCorrectionAction));
    } else {
      out.push_back(npcMovementPacket(copy, positionUpdate));
    }
  }
  return out;
}

namespace {

// The follow replay of the players among `followers` (id, client pairs in the
// zone's order) and, with a seen set, of the pets among `pets` (ids in order).
template <typename Followers, typename Pets>
gameMessages followReplayOf(server& zone, const worldClient& client, const std::set<std::uint32_t>* seen,
                            const Followers& followers, const Pets& pets) {
  gameMessages out;
  const character* own = ownCharacter(zone, client);
  if (!own) return out;
  for (const auto& [id, theirs] : followers) {
    if ((id != client.id && !client.players.contains(id)) || !theirs) continue;
    const character* f = ownCharacter(zone, *theirs);
    if (!f || f->followTarget == 0 || !loaded(*theirs) || f->playfield != own->playfield) continue;
    const auto followed = zone.characters.find(f->followTarget);
    if (followed == zone.characters.end() || !followed->second) continue;
    const character& target = *followed->second;
    // The follower's own client must pass canFollow for the target, and the receiving client must
    // know that target.
    if (!canFollow(zone, *theirs, target) || !knows(client, target)) continue;
    // Either end is enough: with 5 following 9, a `seen` of {9} or {5} sends the message and {3}
    // does not.
    if (seen && !seen->contains(target.id) && !seen->contains(f->id)) continue;
    append(out, playerMovementMassPackets(zone, *f));
    std::vector<std::uint8_t> follow = playerFollowPacket(f->id, target.id);
    for (std::size_t i = 0; i < 3; ++i) {
      // The follower's position goes in as three floats at body bytes 13, 17 and 21, counted after
      // the message header.
      putU32(follow, messageHeaderSize + followPositionOffset + 4 * i, std::bit_cast<std::uint32_t>(f->position[i]));
    }
    out.push_back(std::move(follow));
  }
  if (!seen) return out;
  for (std::uint32_t npc : pets) {
    const auto found = zone.characters.find(npc);
    if (found == zone.characters.end() || !found->second) continue;
    const character& pet = *found->second;
    if (!pet.pet || pet.pet->paused || pet.followTarget == 0) continue;
    const auto owner = zone.characters.find(pet.followTarget);
    if (owner == zone.characters.end() || !owner->second || !knows(client, *owner->second)) continue;
    // A pet's message goes out when the character it follows is in `seen` but the pet is not: with
    // pet 12 following 7, {7} sends it and {7, 12} does not.
    if (!inSeen(seen, pet.followTarget) || inSeen(seen, npc)) continue;
    if (auto message = petFollowPacket(pet, pet.followTarget); !message.empty()) out.push_back(std::move(message));
  }
  return out;
}

// The client's shown NPCs among the following pets, in id order.
std::vector<std::uint32_t> shownPets(const worldClient& client, const std::vector<std::uint32_t>& pets) {
  std::vector<std::uint32_t> shown;
  for (std::uint32_t id : pets) {
    if (client.npcs.contains(id)) shown.push_back(id);
  }
  return shown;
}

}  // namespace

gameMessages playerFollowReplay(server& zone, const worldClient& client, const std::set<std::uint32_t>* seen) {
  // All the zone's clients and the client's shown NPCs are offered; followReplayOf drops those
  // that do not follow.
  return followReplayOf(zone, client, seen, zone.clients, client.npcs);
}

zoneFollowers followersNow(const server& zone) {
  // The lists are a snapshot: a follow ended later is dropped by the checks in followReplayOf, but
  // one begun later is missing until they are taken anew.
  zoneFollowers now;
  // One walk over the characters finds who follows at all; the clients are
  // then walked (in their order) only when some character does.
  bool anyFollows = false;
  for (const auto& [id, c] : zone.characters) {
    if (!c || c->followTarget == 0) continue;
    anyFollows = true;
    if (c->pet && !c->pet->paused) now.pets.push_back(id);
  }
  if (!anyFollows) return now;
  for (const auto& [id, theirs] : zone.clients) {
    if (!theirs) continue;
    const character* f = ownCharacter(zone, *theirs);
    if (f && f->followTarget != 0) now.players.emplace_back(id, theirs);
  }
  return now;
}

gameMessages playerFollowReplay(server& zone, const worldClient& client, const std::set<std::uint32_t>* seen,
                                const zoneFollowers& followers) {
  // Without `seen` the pets are not read, so an empty list will do.
  if (!seen) return followReplayOf(zone, client, seen, followers.players, std::vector<std::uint32_t>{});
  return followReplayOf(zone, client, seen, followers.players, shownPets(client, followers.pets));
}

}  // namespace qv
