#include "movement/handlers.hpp"

namespace qv {

// stand-in: replaced by the follow rule
error handlePlayerFollow(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

// stand-in: replaced by sneaking
error handleSneak(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
