#include "social/team_actions.hpp"

namespace qv {

// stand-in: replaced by the team rules
error handleTeamAction(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
