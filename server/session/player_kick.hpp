#pragma once
// An administrator's kick in one zone: every targeted world client leaves the
// game and its connection ends (a browser client's stream with 4003). Sent
// to every zone as an observing request, so a sleeping zone stays asleep.
#include "task/error.hpp"
#include "world/player_kick.hpp"
#include "world/zone_runtime.hpp"

namespace qv {

class playerKick final : public zoneCommand {
 public:
  explicit playerKick(kickTarget t) : target(std::move(t)) {}
  // Never fails.
  error execute(server& zone) override;
  const kickTarget target;
};

}  // namespace qv
