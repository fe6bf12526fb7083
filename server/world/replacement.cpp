#include "world/replacement.hpp"

namespace qv {

// stand-in: replaced by the replace pipeline
error updateUser(server&, const userData&) { return {}; }

}  // namespace qv
