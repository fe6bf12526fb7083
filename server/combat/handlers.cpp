#include "combat/handlers.hpp"

namespace qv {

// stand-in: replaced by the combat, skill and nano message rules
error handleCombat(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

// stand-in: replaced by the combat, skill and nano message rules
error handleTargetSelection(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

// stand-in: replaced by the combat, skill and nano message rules
error handleSkillTraining(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

// stand-in: replaced by the combat, skill and nano message rules
error handleWeaponSpecial(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

// stand-in: replaced by the combat, skill and nano message rules
error handleReload(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

// stand-in: replaced by the combat, skill and nano message rules
error handleNanoCast(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

// stand-in: replaced by the combat, skill and nano message rules
error handleNanoRemoval(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
