#pragma once
// A committed team change carried to the chat task: the chat persons of the
// team before and after move between Team channels. Lives beside the team
// packets because it needs both the chat state and the team value.
#include "chat/chat_runtime.hpp"
#include "chat/chat_state.hpp"
#include "task/error.hpp"
#include "teams/teams.hpp"

#include <cstdint>
#include <utility>

namespace qv {

class chatTeamChange final : public chatCommand {
 public:
  chatTeamChange(teamRef p, teamRef u, std::uint64_t r) : previous(std::move(p)), updated(std::move(u)), revision(r) {}
  // Applies the change to every person of `previous` and `updated` whose
  // last applied revision is older; late or repeated deliveries change
  // nothing. Send errors are ignored: the channel state is the person's,
  // the connection only learns of it. Never fails.
  error execute(chatState& state) override;
  teamRef previous;  // none: the players had no team
  teamRef updated;   // none: the team is gone
  std::uint64_t revision;
};

}  // namespace qv
