#include "social/team_actions.hpp"

namespace qv {

// Until the team rules are built, a team action is ignored.
error handleTeamAction(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
