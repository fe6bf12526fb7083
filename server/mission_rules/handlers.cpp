#include "mission_rules/handlers.hpp"

namespace qv {

// stand-in: replaced by the mission rules
error handleMissionRemoval(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

// stand-in: replaced by the mission rules
error handleMissionReturn(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
