/*
 * Applies team changes and tells the members about them. A command is first stored by the team
 * operation, then published to chat, then written into the characters present in this zone, while
 * members elsewhere get a world message that repeats the last step in their own zone. A revision
 * number on each character orders these changes, so one that arrives late or twice is dropped.
 * Client packets are worked out by comparing the team before with the team after, and the kick and
 * loot order notices check the current state before they send.
 */
#include "team_rules/team_changes.hpp"

#include "item_rules/corpse_loot.hpp"
#include "item_rules/item_packets.hpp"
#include "npc/npc_types.hpp"
#include "task/log.hpp"
#include "team_rules/team_chat.hpp"
#include "team_rules/team_packets.hpp"
#include "teams/team_directory.hpp"
#include "world/character_record.hpp"
#include "world/cross_zone.hpp"
#include "world/output.hpp"
#include "world/world_runtime.hpp"

#include <algorithm>
#include <vector>

namespace qv {

namespace {

bool teamHasMember(const teamRef& team, std::uint32_t player) { return team && isMember(*team, player); }

// The members of the team before, then those of the team after that were
// not in it, each in roster order.
std::vector<std::uint32_t> changedMembers(const teamRef& before, const teamRef& after) {
  // With 1 and 2 before and 1 and 3 after, the result is 1, 2, 3: those who left are kept so that
  // they are told as well.
  std::vector<std::uint32_t> out;
  if (before) out = before->members;
  if (after) {
    for (const std::uint32_t id : after->members) {
      if (!teamHasMember(before, id)) out.push_back(id);
    }
  }
  return out;
}

// Sends one packet to a client at once; a failed send ends the client.
error sendTeamNow(const server& zone, worldClient& client, const std::vector<std::uint8_t>& packet) {
  if (error err = send(client, packet, zone.clock->wallNow())) {
    // Cleared before the disconnect, so readyTeamClient stops returning this client from here on.
    client.ready = false;
    disconnect(client);
    return err;
  }
  return {};
}

// The team the corpse of `npc` was earned by; 0 when there is no such corpse.
std::uint32_t corpseTeamOf(const server& zone, std::uint32_t npc) {
  const auto found = zone.characters.find(npc);
  if (found == zone.characters.end() || !found->second || !found->second->corpse) return 0;
  return found->second->corpse->team;
}

}  // namespace

// Null covers an unknown player, an empty slot, a client that is not ready and one still loading,
// so callers need a single test.
std::shared_ptr<worldClient> readyTeamClient(const server& zone, std::uint32_t player) {
  const auto found = zone.clients.find(player);
  if (found == zone.clients.end() || !found->second || !found->second->ready || found->second->loading) return nullptr;
  return found->second;
}

// Accepts only a revision above the character's own: at revision 5, changes 4 and 5 are refused
// and 6 is taken. `before` is written only when the change is accepted.
bool takeTeamChange(character& c, const teamRef& after, std::uint64_t revision, teamRef& before) {
  if (c.teamRevision >= revision) return false;
  before = c.team;
  c.teamRevision = revision;
  // A character missing from the new roster ends up with no team, which is how leaving and being
  // kicked take effect.
  c.team = teamHasMember(after, c.id) ? after : nullptr;
  return true;
}

// Has three outcomes: an error when the change could not be stored, a null pointer when nothing
// was committed, and otherwise the write with its old and new team. Callers must test for null
// before using the revision.
result<std::shared_ptr<teamWrite>> changeTeam(server& zone, const teamCommand& command, combatOutbox& outbox) {
  if (!zone.databaseWriter) return fail(databaseWriterClosed());
  teamOperation operation;
  operation.command = command;
  if (command.action == teamAnswerAction) {
    // Both must be stored before the roster can name them.
    for (const std::uint32_t id : {command.actor, command.member}) {
      const auto c = zone.characters.find(id);
      if (c != zone.characters.end() && c->second) operation.players.push_back(record(*zone.statTables, *c->second));
    }
  }
  const teamResult result = runTeamOperation(*teams(zone), std::move(operation));
  if (result.err) return fail(result.err);
  if (!result.committed()) return std::shared_ptr<teamWrite>();
  const std::shared_ptr<teamWrite> write = result.write;

  // Chat learns of the change before any zone shows it.
  if (zone.chatService)
    zone.chatService->publish(std::make_shared<chatTeamChange>(write->previous, write->updated, write->revision));

  struct recorded {
    std::uint32_t player;
    teamRef before;
    bool here;
  };
  std::vector<recorded> changes;
  for (const std::uint32_t id : changedMembers(write->previous, write->updated)) {
    // Members without a character here are marked as elsewhere; their zone works out its own team
    // before the change when the message arrives.
    const auto found = zone.characters.find(id);
    if (found == zone.characters.end() || !found->second) {
      changes.push_back({id, write->previous, false});
      continue;
    }
    teamRef before;
    if (takeTeamChange(*found->second, write->updated, write->revision, before))
      changes.push_back({id, std::move(before), true});
  }
  // Packets wait for this second pass, so all characters in this zone already hold the new team
  // before the first packet is built.
  for (const recorded& change : changes) {
    if (change.here) {
      teamChange::packets(zone, change.player, change.before, write->updated, write->revision, outbox);
      continue;
    }
    if (!zone.world) continue;
    // The change is stored: a member whose zone cannot be told now learns
    // of its team at its next join.
    if (error err = sendWorldMessage(
            *zone.world, change.player,
            std::make_shared<teamChange>(change.player, write->previous, write->updated, write->revision))) {
      logf("Team change for {}: {}", change.player, err);
    }
  }
  return write;
}

error teamChange::execute(server& zone) {
  const auto found = zone.characters.find(player);
  if (found == zone.characters.end() || !found->second) return {};
  teamRef before;
  // The old team is taken from the character in this zone, not from the one the message carries,
  // since this zone may have missed an earlier change.
  if (!takeTeamChange(*found->second, updated, revision, before)) return {};
  combatOutbox outbox;
  packets(zone, player, before, updated, revision, outbox);
  sendCombatUpdates(zone, outbox, "Team change");
  return {};
}

// Compares the two teams from this one player's side. Either may be null, and the player may be
// missing from `after`, which counts as having left.
void teamChange::packets(server& zone, std::uint32_t player, const teamRef& before, const teamRef& after, std::uint64_t,
                         combatOutbox& outbox) {
  const auto found = zone.clients.find(player);
  if (found == zone.clients.end() || !found->second) return;
  const std::shared_ptr<worldClient>& client = found->second;
  const bool inTeam = teamHasMember(after, player);

  // A window on the loot of a team it no longer belongs to closes, whatever
  // the client is doing.
  if (before && client->lootCorpse != 0 && corpseTeamOf(zone, client->lootCorpse) == before->id &&
      !(inTeam && after->id == before->id)) {
    // Both steps read lootCorpse, so the packet is built before the window is closed.
    queuePacket(outbox, client, sharePacket(lootClosePacket(player, client->lootCorpse)));
    closeLootWindow(*client);
  }
  // A client that is loading or not ready gets nothing beyond the closed loot window.
  if (!client->ready || client->loading) return;
  if (!before && !inTeam) return;

  const auto queue = [&](std::vector<std::uint8_t> packet) {
    queuePacket(outbox, client, sharePacket(std::move(packet)));
  };
  // True when the player had no team or when anyone new appears in the roster, so existing members
  // also get the full set of packets when somebody joins.
  const bool joined =
      !before || (after && std::ranges::any_of(after->members, [&](std::uint32_t m) { return !isMember(*before, m); }));
  bool departures = !inTeam;
  if (inTeam) {
    // Reading before->id is possible here because a null `before` has already made `joined` true.
    if (joined || before->id != after->id) {
      const auto c = zone.characters.find(player);
      if (c != zone.characters.end() && c->second) {
        for (auto& packet : teamPackets(zone, *c->second)) queue(std::move(packet));
      }
    } else if (before->members.size() > after->members.size()) {
      // Nobody new and a smaller roster means somebody left: 1, 2, 3 becoming 1, 2 makes the block
      // below report 3 to those who stay.
      departures = true;
    } else if (before->leader != after->leader) {
      queue(teamLeaderPacket(player, *after));
    }
  }
  // `before` is set here, since a player with neither an old nor a new team has already returned.
  if (departures) {
    for (const std::uint32_t member : before->members) {
      // If player 3 is removed from 1, 2, 3, it receives a departure for itself alone, as 1 and 2
      // are still in the team. If the team is gone, it receives one for every former member.
      if (!teamHasMember(after, member)) queue(teamDeparturePacket(player, member));
    }
    // The leader branch above is skipped when the roster shrinks, so a leader who left is replaced
    // on the client here.
    if (inTeam && before->leader != after->leader) queue(teamLeaderPacket(player, *after));
    queue(teamSidePacket(zone, player));
  }
  // Tested apart from the roster branches, because the loot order can differ whichever of them
  // ran.
  if (inTeam && before && after->lootOrder != before->lootOrder) queue(teamLootOrderPacket(player, after->lootOrder));
}

error teamKickNotice::execute(server& zone) {
  const auto client = readyTeamClient(zone, player);
  const auto found = zone.characters.find(player);
  if (!client || found == zone.characters.end() || !found->second) return {};
  // A newer change reached the player first: the notice is out of date.
  if (found->second->teamRevision != revision) return {};
  return sendTeamNow(zone, *client, teamNoticePacket(player, kicker, teamNoticeReason::kicked));
}

// Sends the loot order the team has when the notice runs, so a delayed notice does not bring back
// an older one. A player who has since left or changed teams gets nothing.
error teamLootOrderNotice::execute(server& zone) {
  const auto client = readyTeamClient(zone, player);
  const auto found = zone.characters.find(player);
  if (!client || found == zone.characters.end() || !found->second || !found->second->team ||
      found->second->team->id != team)
    return {};
  return sendTeamNow(zone, *client, teamLootOrderPacket(player, found->second->team->lootOrder));
}

}  // namespace qv
