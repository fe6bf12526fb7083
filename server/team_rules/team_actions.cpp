/*
 * Handles the team requests a client sends: it checks the message, sorts it by action, and either
 * changes the roster, records or resolves an invitation, or passes loot order requests on. Roster
 * changes go through changeTeam, which stores them and queues the resulting packets. An invitation
 * lives on the invitee's client from the invite until an answer ends it, and the answer checks
 * again what held when it was made. Packets collect in one outbox per request, which is sent after
 * the action has run, whether or not it failed.
 */
#include "team_rules/team_actions.hpp"

#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "task/log.hpp"
#include "team_rules/team_changes.hpp"
#include "team_rules/team_loot_order.hpp"
#include "team_rules/team_packets.hpp"
#include "teams/teams.hpp"
#include "world/cross_zone.hpp"
#include "world/world_runtime.hpp"

#include <algorithm>

namespace qv {

namespace {

std::uint32_t teamActionWord(std::span<const std::uint8_t> message, std::size_t at) { return getU32(message, at); }

// Covers the bytes from `from` up to but not including `to`; both must lie within the message.
bool teamActionZeroes(std::span<const std::uint8_t> message, std::size_t from, std::size_t to) {
  return std::all_of(message.begin() + static_cast<std::ptrdiff_t>(from),
                     message.begin() + static_cast<std::ptrdiff_t>(to), [](std::uint8_t b) { return b == 0; });
}

std::uint32_t teamIDOf(const character& c) { return c.team ? c.team->id : 0; }

void queueTeamAction(combatOutbox& outbox, const std::shared_ptr<worldClient>& client,
                     std::vector<std::uint8_t> packet) {
  queuePacket(outbox, client, sharePacket(std::move(packet)));
}

// Unlike readyTeamClient this also returns a client that is still loading or not ready, so callers
// can compare connections first and test readiness separately.
std::shared_ptr<worldClient> registeredTeamClient(const server& zone, std::uint32_t player) {
  const auto found = zone.clients.find(player);
  return found == zone.clients.end() ? nullptr : found->second;
}

// Whether `c` may bring another player in: it has no team yet, or it leads
// one with room left.
bool mayAddMember(const character& c) {
  return !c.team || (c.team->leader == c.id && c.team->members.size() < teamCapacity);
}

// A kicked player learns who removed it: at once when it is ready here,
// through its own zone when it is elsewhere (after that zone has applied the
// change of the same revision).
void noticeKick(server& zone, std::uint32_t kicked, std::uint32_t kicker, std::uint64_t revision,
                combatOutbox& outbox) {
  if (const auto client = readyTeamClient(zone, kicked)) {
    queueTeamAction(outbox, client, teamNoticePacket(kicked, kicker, teamNoticeReason::kicked));
    return;
  }
  // A player who stands in this zone without a ready client gets no notice at all.
  if (zone.characters.contains(kicked) || !zone.world) return;
  if (error err = sendWorldMessage(*zone.world, kicked, std::make_shared<teamKickNotice>(kicked, kicker, revision)))
    logf("Team kick notice for {}: {}", kicked, err);
}

void inviteToTeam(server& zone, const std::shared_ptr<worldClient>& client, character& sender, character& target,
                  combatOutbox& outbox) {
  if (sender.health == 0 || target.health == 0) return;
  const auto invitee = readyTeamClient(zone, target.id);
  // An invitee holds one invitation at a time, so a second one is dropped silently until the first
  // has been answered or ended.
  if (!invitee || sender.playfield != target.playfield || invitee->teamInvitation) return;
  if (!mayAddMember(sender) || teamInCombat(zone, sender) || teamInCombat(zone, target)) return;
  // Tested after the combat and capacity checks, so the inviter hears that the target has a team
  // only when the invitation would otherwise have gone out.
  if (target.team) {
    queueTeamAction(outbox, client, teamNoticePacket(sender.id, target.id, teamNoticeReason::hasTeam));
    return;
  }
  // Records the inviter's connection and team id as they are now; answerTeamInvitation compares
  // both with the state it finds later.
  invitee->teamInvitation = box<pendingTeamInvitation>::of(pendingTeamInvitation{client, sender.id, teamIDOf(sender)});
  queueTeamAction(outbox, invitee, teamActionPacket(target.id, {teamInviteAction, characterIdentity, sender.id, 0, 0}));
}

error answerTeamInvitation(server& zone, const std::shared_ptr<worldClient>& client, character& sender,
                           character& inviter, bool accepted, combatOutbox& outbox) {
  // An answer naming someone other than the recorded inviter leaves the pending invitation
  // untouched.
  if (!client->teamInvitation || client->teamInvitation->inviterID != inviter.id) return {};
  // Copied out before endTeamInvitation clears the invitation they come from.
  const std::shared_ptr<worldClient> invitedBy = client->teamInvitation->inviter.lock();
  const std::uint32_t invitedTo = client->teamInvitation->team;
  const std::shared_ptr<worldClient> registered = registeredTeamClient(zone, inviter.id);
  // Compares the client objects, not the player ids: after a reconnect the id is the same but the
  // registered client is another one.
  const bool sameInviter = invitedBy && registered == invitedBy;
  if (!accepted) {
    endTeamInvitation(*client);
    if (sameInviter && registered->ready)
      queueTeamAction(outbox, registered, teamNoticePacket(inviter.id, sender.id, teamNoticeReason::declined));
    return {};
  }
  // The inviter's team must still be the one it had when inviting. If it had none, the invitation
  // holds 0, and an inviter that has since joined team 7 is refused because 7 differs from 0.
  const std::uint32_t team = teamIDOf(inviter);
  const bool refused = sender.team || sender.health == 0 || inviter.health == 0 || !sameInviter || !registered->ready ||
                       registered->loading || team != invitedTo || !mayAddMember(inviter) ||
                       teamInCombat(zone, sender) || teamInCombat(zone, inviter);
  if (!refused) {
    auto write = changeTeam(zone, teamCommand{team, inviter.id, teamAnswerAction, sender.id, 0}, outbox);
    // The invitation stays for another answer when the change could not be stored.
    if (!write) return write.error();
    endTeamInvitation(*client);
    // A null write means the operation succeeded without committing a change, so the invitee falls
    // through to the same notice as a refusal.
    if (*write) return {};
  } else {
    endTeamInvitation(*client);
  }
  queueTeamAction(outbox, client, teamNoticePacket(sender.id, inviter.id, teamNoticeReason::notJoined));
  return {};
}

// Expects a message whose length has already been checked, because the words read here reach up to
// byte 36. Requests that do not fit return an empty error and change nothing.
error runTeamAction(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message,
                    combatOutbox& outbox) {
  // The client must still be the one registered under its id, so a message from a connection that
  // has since been replaced is ignored.
  if (!client || !client->ready || client->loading || registeredTeamClient(zone, client->id) != client) return {};
  // The identity in the message has to be the sender's own, so a client cannot act for another
  // character.
  if (teamActionWord(message, 4) != characterIdentity || teamActionWord(message, 8) != client->id) return {};
  const auto self = zone.characters.find(client->id);
  if (self == zone.characters.end() || !self->second) return {};
  character& sender = *self->second;
  const std::uint32_t action = teamActionWord(message, 16);
  // Branches off before the target checks below, which apply to the layout of the other actions.
  if (action == teamLootOrderAction || action == teamLootOrderQueryAction)
    return handleTeamLootOrder(zone, client, message, outbox);
  if (action == teamLeaveAction) {
    // Leaving names no target, so the sixteen bytes from 20 to 35 must all be zero.
    if (!teamActionZeroes(message, 20, 36) || !sender.team) return {};
    auto write = changeTeam(zone, teamCommand{sender.team->id, sender.id, teamLeaveAction, 0, 0}, outbox);
    return write ? error{} : write.error();
  }
  if (action != teamKickAction && action != teamPromoteAction && action != teamInviteAction &&
      action != teamAnswerAction)
    return {};
  const std::uint32_t target = teamActionWord(message, 24);
  const std::uint32_t flag = teamActionWord(message, 32);
  // Flag carries the yes or no of an answer, and a kick or promotion must leave it 0. No action
  // may target the sender itself.
  if (teamActionWord(message, 20) != characterIdentity || teamActionWord(message, 28) != 0 || flag > 1 ||
      target == sender.id)
    return {};
  if (action == teamKickAction || action == teamPromoteAction) {
    if (flag != 0 || !sender.team) return {};
    auto write = changeTeam(zone, teamCommand{sender.team->id, sender.id, action, target, 0}, outbox);
    if (!write) return write.error();
    // Runs after changeTeam, so the notice is queued behind the roster packets and carries the
    // revision the player's own zone compares it with.
    if (*write && action == teamKickAction) noticeKick(zone, target, sender.id, (*write)->revision, outbox);
    return {};
  }
  // Kicks and promotions have returned by now and may name players elsewhere; inviting and
  // answering need the other character in this zone, and it must not be an NPC.
  const auto other = zone.characters.find(target);
  if (other == zone.characters.end() || !other->second || other->second->npc) return {};
  if (action == teamInviteAction) {
    inviteToTeam(zone, client, sender, *other->second, outbox);
    return {};
  }
  return answerTeamInvitation(zone, client, sender, *other->second, flag == 1, outbox);
}

}  // namespace

bool teamInCombat(const server& zone, const character& c) {
  if (!c.team) return teamMatePresence(zone, c.id).combat;
  return std::ranges::any_of(c.team->members,
                             [&](std::uint32_t member) { return teamMatePresence(zone, member).combat; });
}

void endTeamInvitation(worldClient& client) { client.teamInvitation.reset(); }

error checkTeamActionLength(std::span<const std::uint8_t> message) {
  return message.size() == teamActionLength ? error{} : error("invalid team action length");
}

error handleTeamAction(server& zone, const std::shared_ptr<worldClient>& client,
                       std::span<const std::uint8_t> message) {
  if (error err = checkTeamActionLength(message)) return err;
  combatOutbox outbox;
  const error err = runTeamAction(zone, client, message, outbox);
  // Sent before the error is returned, so packets queued ahead of a failure still go out.
  sendCombatUpdates(zone, outbox, "Team action");
  return err;
}

}  // namespace qv
