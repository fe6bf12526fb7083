/*
 * Moves the chat persons named by a team change to the Team channel of their new team, or out of
 * it, and sends the packets to those connected.
 */
#include "team_rules/team_chat.hpp"

#include <algorithm>
#include <vector>

namespace qv {

error chatTeamChange::execute(chatState& state) {
  std::vector<std::uint32_t> affected;
  if (previous) affected = previous->members;
  if (updated) {
    for (const std::uint32_t id : updated->members) {
      if (std::find(affected.begin(), affected.end(), id) == affected.end()) affected.push_back(id);
    }
  }
  for (const std::uint32_t id : affected) {
    const auto found = state.people.find(id);
    if (found == state.people.end()) continue;
    chatPerson& person = found->second;
    if (person.revision >= revision) continue;
    // Team 0 means none: with members 5 and 6 before and only 5 after, 6 gets 0.
    person.team = updated && isMember(*updated, id) ? updated->id : 0;
    person.revision = revision;
    // The person is already updated here, so one without a connection only misses the packets.
    const auto client = state.clients.find(id);
    if (client == state.clients.end()) continue;
    const chatBytes packets = moveChatTeam(*client->second, person.team);
    if (!packets.empty()) (void)send(*client->second, packets);
  }
  return {};
}

}  // namespace qv
