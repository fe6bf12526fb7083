#include "npc_rules/handlers.hpp"

namespace qv {

// Until its rules are built, each handler ignores its message.

error handleNPCDialogue(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

error handlePetCommand(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
