#include "teams/team_directory.hpp"

namespace qv {

std::shared_ptr<teamDirectory> newTeamDirectory(const databaseWriter&, std::map<std::uint32_t, box<playerTeam>>) {
  // stand-in: replaced by the team directory's task
  return nullptr;
}

std::uint32_t teamIdentity(const playerTeam&) {
  // stand-in: replaced by the team rules
  return 0;
}

}  // namespace qv
