#include "world/stand_ins.hpp"

namespace qv {

error loadPets(server&) { return {}; }

}  // namespace qv
