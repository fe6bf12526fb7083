#pragma once
// A team as every member character shares it, the change a player asks for,
// the pure decision on it and the stored change; the start-up read of the
// stored teams.
#include "database/database_writer.hpp"
#include "database/persistence.hpp"
#include "protocol/message_types.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace qv {

// One team. Never changed once published: a change builds a new value, and
// every member character points at the one shared value of its team. Only
// the storing of a change fills in `revision` (and a new team's `id`) before
// anyone else sees the value.
struct playerTeam {
  std::uint32_t id = 0;                // the `teams` row; 0 while a new team is not stored
  std::uint64_t revision = 0;          // the world-wide team revision it was committed at
  std::uint32_t leader = 0;            // always a member
  std::uint32_t lootOrder = 0;         // 0 free for all, 1 leader, 2 alphabetical rotation
  std::vector<std::uint32_t> members;  // in roster order, 2 to 6
  bool operator==(const playerTeam&) const = default;
};

using teamRef = std::shared_ptr<const playerTeam>;

inline constexpr std::size_t teamCapacity = 6;

// The team actions a change is asked with are the action codes of
// protocol/message_types.hpp (kick, leave, promote, answer, loot order).

bool isMember(const playerTeam& team, std::uint32_t player);

// One requested change of a team (0: found a new one).
struct teamCommand {
  std::uint32_t team = 0;
  std::uint32_t actor = 0;
  std::uint32_t action = 0;
  std::uint32_t member = 0;     // the character acted upon; 0 when none
  std::uint32_t lootOrder = 0;  // the requested loot order, action 127 only
};

// A planned and then stored team change. `persist` runs it in the writer's
// transaction: a stale `previous` or a new member who is already in a team
// leaves it unapplied without error.
class teamWrite final : public databaseWrite {
 public:
  error persist(transaction& tx) override;

  std::shared_ptr<databaseWrite> additional;  // committed in the same transaction
  teamRef previous;                           // none: a team is founded
  teamRef updated;                            // none: the team is disbanded
  std::vector<characterRecord> players;       // stored before the roster is written
  std::uint64_t revision = 0;                 // the committed change's revision
  bool applied = false;                       // committed, or needs no storing
};

// Decides a command on the team's current value (none: no such team). None
// when the command is refused. Reads only its arguments; the current value is
// left as it is.
std::shared_ptr<teamWrite> prepare(const teamCommand& command, const teamRef& current);

// Reads every team with its members in roster order and gives each member's
// loaded character the team and its revision. A team without members is not
// loaded.
error loadTeams(server& s);

}  // namespace qv
