#include "teams/teams.hpp"

#include "database/account_queries.hpp"

#include <map>

namespace qv {

error loadTeams(server& s) {
  if (!s.db) return databaseClosed();
  std::map<std::uint32_t, playerTeam> teams;
  error err = forEachTeamMember(*s.db, [&](const statement& row) -> error {
    playerTeam read;
    std::uint32_t member = 0;
    if (error e = row.scan(read.id, read.revision, read.leader, read.lootOrder, member)) return e;
    const std::uint32_t id = read.id;
    teams.try_emplace(id, std::move(read)).first->second.members.push_back(member);
    return {};
  });
  if (err) return err;
  for (const auto& [id, team] : teams) {
    for (std::uint32_t member : team.members) {
      auto c = s.characters.find(member);
      if (c == s.characters.end() || !c->second) continue;
      c->second->team = box<playerTeam>::of(team);
      c->second->teamRevision = team.revision;
    }
  }
  return {};
}

}  // namespace qv
