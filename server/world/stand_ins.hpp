#pragma once
// Stand-ins for operations that other work delivers. Each body does the least
// its contract asks; when the real operation lands, its stand-in here is
// deleted and its callers stay as they are.
#include "task/error.hpp"

namespace qv {

struct server;

// Pet ownership for the pets and owners the zone holds: nothing yet.
error loadPets(server& s);

}  // namespace qv
