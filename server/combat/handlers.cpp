#include "combat/handlers.hpp"

namespace qv {

// Until its rules are built, each handler ignores its message.

error handleCombat(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

error handleTargetSelection(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

error handleSkillTraining(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

error handleWeaponSpecial(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

error handleReload(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

error handleNanoCast(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

error handleNanoRemoval(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
