#include "session/world_items.hpp"

namespace qv {

result<gameMessages> worldScenePackets(server&, const character&) { return gameMessages{}; }

}  // namespace qv
