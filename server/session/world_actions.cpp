#include "session/world_actions.hpp"

namespace qv {

// Until its rules are built, each handler ignores its message.

error handleMovement(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

error handlePosture(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

error handleCharacterReady(server&, const std::shared_ptr<worldClient>&) { return {}; }

}  // namespace qv
