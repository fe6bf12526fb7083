#include "session/character_info.hpp"

namespace qv {

// Until its rules are built, each handler ignores its message.

error handleSocialAction(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

error handleCharacterInfo(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
