/*
 * Commits a deletion to the store and then removes the deleted players from the chat state. The
 * store goes first, so a failure returns with the chat state unchanged. After it come the team
 * change, then each deleted player's connection and person, and last the buddy lists of others,
 * found through `listers`.
 */
#include "chat_rules/player_deletion_chat.hpp"

#include "chat/chat_kick.hpp"
#include "chat/chat_wire.hpp"
#include "protocol/message_types.hpp"
#include "team_rules/team_chat.hpp"
#include "teams/teams.hpp"

namespace qv {

namespace {

error storeDeletion(const databaseWriter& writer, const std::shared_ptr<teamDirectory>& teams,
                    const std::shared_ptr<playerDeletion>& plan) {
  // Team 0 means no team, so the plan is committed alone; otherwise it travels as the `additional`
  // part of the leave operation.
  if (plan->teamID == 0) return writer.commit(*plan);
  if (!teams) return teamDirectoryClosed();
  teamOperation leave;
  leave.additional = plan;
  leave.command = {plan->teamID, plan->id, teamLeaveAction, 0, 0};
  const teamResult result = runTeamOperation(*teams, std::move(leave));
  if (result.err) return result.err;
  // No error and yet no commit is reported as a changed team, so the caller does not go on to the
  // chat state.
  if (!result.committed()) return wrapf(deletionTeamChanged(), "player {} team changed during deletion", plan->id);
  // commitPlayerDeletion casts this back to a teamWrite to bring the chat side of the team up to
  // date.
  plan->team->write = result.write;
  return {};
}

}  // namespace

const error& deletionTeamChanged() {
  static const error e("team changed during deletion");
  return e;
}

error commitPlayerDeletion(chatState* state, const databaseWriter& writer, const std::shared_ptr<teamDirectory>& teams,
                           const std::shared_ptr<playerDeletion>& plan) {
  if (error err = storeDeletion(writer, teams, plan)) return err;
  if (!state) return {};
  if (const auto write = std::dynamic_pointer_cast<teamWrite>(plan->team->write)) {
    chatTeamChange change(write->previous, write->updated, write->revision);
    (void)change.execute(*state);
  }
  for (const std::uint32_t gone : plan->players) {
    kickPlayer(*state, gone);
    const auto person = state->people.find(gone);
    if (person == state->people.end()) continue;
    // Its own list leaves the index with it.
    while (!person->second.buddies.empty()) unlistBuddy(*state, person->second, person->second.buddies.begin()->first);
    // The person goes only after its list is empty, so the index keeps no owner that no longer
    // exists.
    state->people.erase(person);
  }
  // The lists that name a deleted player drop it, found through the index.
  for (const std::uint32_t gone : plan->players) {
    const auto listed = state->listers.find(gone);
    if (listed == state->listers.end()) continue;
    // A copy is walked because unlistBuddy keeps `listers` in step and may change the set during
    // the loop.
    const std::set<std::uint32_t> owners = listed->second;
    for (const std::uint32_t id : owners) {
      const auto owner = state->people.find(id);
      // An owner whose list did not hold the player gets no removal packet.
      if (owner == state->people.end() || !unlistBuddy(*state, owner->second, gone)) continue;
      if (const auto client = state->clients.find(id); client != state->clients.end() && client->second) {
        (void)send(*client->second, chatBuddyRemovedPacket(gone));
      }
    }
    state->listers.erase(gone);
  }
  return {};
}

}  // namespace qv
