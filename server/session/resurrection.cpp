#include "session/resurrection.hpp"

namespace qv {

// stand-in: replaced by resurrection
error handleResurrection(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
