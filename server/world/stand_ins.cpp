/*
 * Neither function touches its arguments or any shared state.
 */
#include "world/stand_ins.hpp"

namespace qv {

// The empty error means success.
error loadPets(server&) { return {}; }

void setStreamStopCode(browserStream&, std::uint16_t) {}

}  // namespace qv
