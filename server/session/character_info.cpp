#include "session/character_info.hpp"

namespace qv {

// stand-in: replaced by social actions
error handleSocialAction(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

// stand-in: replaced by character info
error handleCharacterInfo(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
