#pragma once
// The commit of a player's deletion, on the chat task: a team member leaves
// its team through the directory of teams with the deletion stored in the
// same transaction (a player without a team stores it alone); then chat
// forgets the player: its chat connection ends, its person goes, and every
// buddy list that held it drops it (an online owner is told with a removal).
#include "chat/chat_runtime.hpp"
#include "chat/chat_state.hpp"
#include "database/player_deletion.hpp"
#include "task/error.hpp"
#include "teams/team_directory.hpp"

#include <memory>

namespace qv {

// What "player N team changed during deletion" wraps.
const error& deletionTeamChanged();

// The commit itself. `state` is none for a world without chat: only the
// store runs. Fails, and nothing is stored, when the directory of teams has
// stopped ("team directory is closed"), when the team changed since the plan
// was read ("player N team changed during deletion") or when the store
// fails. The committed team departure goes to the plan's `team`.
error commitPlayerDeletion(chatState* state, const databaseWriter& writer, const std::shared_ptr<teamDirectory>& teams,
                           const std::shared_ptr<playerDeletion>& plan);

class deleteChatPlayer final : public chatCommand {
 public:
  deleteChatPlayer(std::shared_ptr<playerDeletion> c, std::shared_ptr<teamDirectory> t)
      : change(std::move(c)), teams(std::move(t)) {}
  error execute(chatState& state) override { return commitPlayerDeletion(&state, state.writer, teams, change); }
  std::shared_ptr<playerDeletion> change;
  std::shared_ptr<teamDirectory> teams;
};

}  // namespace qv
