#pragma once
// An administrator's kick on the chat task: the targeted chat clients leave
// (their buddies see them go) and their connections end, a browser stream
// with 4003.
#include "chat/chat_runtime.hpp"
#include "chat/chat_state.hpp"
#include "task/error.hpp"
#include "world/player_kick.hpp"

#include <cstdint>

namespace qv {

// Ends the chat connection registered for `player`, if any.
void kickPlayer(chatState& state, std::uint32_t player);

class kickChat final : public chatCommand {
 public:
  explicit kickChat(kickTarget t) : target(std::move(t)) {}
  // Never fails.
  error execute(chatState& state) override;
  const kickTarget target;
};

}  // namespace qv
