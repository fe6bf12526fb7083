#include "combat/skill_locks.hpp"

namespace qv {

error loadSkillLocks(server& s) {
  if (!s.db) return databaseClosed();
  const wallTime now = s.clock->wallNow();
  return s.db->forEach("SELECT player_id, skill, locked_until FROM skill_locks", [&](const statement& row) -> error {
    std::uint32_t player = 0, skill = 0;
    wallTime until{};
    if (error err = row.scan(player, skill, until)) return err;
    if (!(now < until)) return {};
    auto c = s.characters.find(player);
    if (c == s.characters.end() || !c->second) return {};
    c->second->skillLocks[skill] = until;
    return {};
  });
}

}  // namespace qv
