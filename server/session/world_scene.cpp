#include "session/world_scene.hpp"

namespace qv {

// Stand-in until world items and the scene messages are built: nothing.
result<gameMessages> worldScenePackets(server&, const character&) { return gameMessages{}; }

}  // namespace qv
