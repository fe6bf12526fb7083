#include "mission_rules/handlers.hpp"

namespace qv {

// Until its rules are built, each handler ignores its message.

error handleMissionAcceptance(server&, const std::shared_ptr<worldClient>&,
                              std::span<const std::uint8_t>) {
  return {};
}

error handleMissionOffers(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

error handleMissionBoothUse(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

error handleMissionRemoval(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

error handleMissionReturn(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
