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
  if (plan->teamID == 0) return writer.commit(*plan);
  if (!teams) return teamDirectoryClosed();
  teamOperation leave;
  leave.additional = plan;
  leave.command = {plan->teamID, plan->id, teamLeaveAction, 0, 0};
  const teamResult result = runTeamOperation(*teams, std::move(leave));
  if (result.err) return result.err;
  if (!result.committed()) return errorf("player {} team changed during deletion", plan->id);
  plan->team->write = result.write;
  return {};
}

}  // namespace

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
    state->people.erase(gone);
  }
  // One pass over the buddy lists for the whole set.
  for (auto& [id, person] : state->people) {
    for (auto it = person.buddies.begin(); it != person.buddies.end();) {
      if (!plan->players.contains(it->first)) {
        ++it;
        continue;
      }
      const std::uint32_t gone = it->first;
      it = person.buddies.erase(it);
      if (const auto client = state->clients.find(id); client != state->clients.end() && client->second) {
        (void)send(*client->second, chatBuddyRemovedPacket(gone));
      }
    }
  }
  return {};
}

}  // namespace qv
