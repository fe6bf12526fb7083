#include "npc_rules/handlers.hpp"

namespace qv {

// stand-in: replaced by pets
error handlePetCommand(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
