#pragma once
// A team as the zone state holds it, and the start-up read of the stored teams.
#include "world/state.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <vector>

namespace qv {

struct playerTeam {
  std::uint32_t id = 0;
  std::uint64_t revision = 0;
  std::uint32_t leader = 0;
  std::uint32_t lootOrder = 0;
  std::vector<std::uint32_t> members;  // in roster order
  bool operator==(const playerTeam&) const = default;
};

// Reads every team with its members in roster order and gives each member's
// loaded character the team and its revision. A team without members is not
// loaded.
error loadTeams(server& s);

}  // namespace qv
