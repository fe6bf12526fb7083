#include "world/npc_activity.hpp"

namespace qv {

// Stand-in until the activity rule is built: every NPC is simulated.
bool npcActive(server&, character&, wallTime) { return true; }

}  // namespace qv
