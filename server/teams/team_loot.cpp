#include "teams/team_loot.hpp"

#include "database/team_rows.hpp"

#include <algorithm>

namespace qv {

error assignTeamLoot(transaction& tx, std::uint32_t, corpseState& corpse) {
  if (corpse.Team == 0) return {};
  auto stored = storedTeamLoot(tx, corpse.Team);
  if (!stored) return stored.error();
  if (!*stored) return {};
  const teamLootRow& team = **stored;
  corpse.LootOrder = team.lootOrder;
  if (team.lootOrder == 1) {
    corpse.Looter = team.leader;
    return {};
  }
  if (team.lootOrder != 2) return {};
  auto roster = alphabeticalTeamRoster(tx, corpse.Team);
  if (!roster) return roster.error();
  if (roster->empty()) return errorf("team {} has no Alpha roster", corpse.Team);
  // The turn passes to the member after the last looter; a cursor that names
  // nobody of the team (none yet, or a member who left) starts over.
  const auto last = std::ranges::find(*roster, team.alphaCursor);
  const std::uint32_t next =
      last == roster->end() || std::next(last) == roster->end() ? roster->front() : *std::next(last);
  corpse.Looter = next;
  return updateTeamAlphaCursor(tx, corpse.Team, next);
}

}  // namespace qv
