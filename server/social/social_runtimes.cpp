#include "social/social_runtimes.hpp"

namespace qv {

result<std::shared_ptr<chatRuntime>> newChatRuntime(const std::shared_ptr<database>&, const databaseWriter&,
                                                    std::map<std::uint32_t, chatPerson>) {
  // stand-in: replaced by the chat server's task
  return std::shared_ptr<chatRuntime>();
}

std::shared_ptr<teamDirectory> newTeamDirectory(const databaseWriter&, std::map<std::uint32_t, box<playerTeam>>) {
  // stand-in: replaced by the team directory's task
  return nullptr;
}

std::uint32_t teamIdentity(const playerTeam&) {
  // stand-in: replaced by the team rules
  return 0;
}

}  // namespace qv
