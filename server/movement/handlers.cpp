#include "movement/handlers.hpp"

namespace qv {

// Until its rules are built, each handler ignores its message.

error handlePlayerFollow(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

error handleSneak(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
