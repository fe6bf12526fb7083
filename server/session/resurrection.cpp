#include "session/resurrection.hpp"

namespace qv {

// Until its rules are built, each handler ignores its message.

error handleResurrection(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
