/*
 * Decides team changes in memory and stores them in a transaction. prepare turns a command and the
 * team's current value into a planned teamWrite, or null for a refusal, and changes nothing
 * itself. persist then checks that plan against the stored rows, writes it, and replaces the
 * planned team by one carrying its stored id and revision, so `updated` is fit to share only once
 * `applied` is set. A request for the loot order already in force skips that step and comes back
 * applied. loadTeams builds the same kind of shared values from the stored rows at start-up.
 */
#include "teams/teams.hpp"

#include "database/account_queries.hpp"
#include "database/team_rows.hpp"

#include <algorithm>
#include <map>

namespace qv {

bool isMember(const playerTeam& team, std::uint32_t player) {
  return std::find(team.members.begin(), team.members.end(), player) != team.members.end();
}

namespace {

// A null `previous` means founding and a null `updated` means disbanding; persist picks its
// statements by these two. `applied` stays false until the change is stored.
std::shared_ptr<teamWrite> plannedChange(const teamRef& previous, teamRef updated) {
  auto write = std::make_shared<teamWrite>();
  write->previous = previous;
  write->updated = std::move(updated);
  return write;
}

// Whether the actor leads the team and `member` is another of its members.
bool leaderActsOnMate(const playerTeam& team, const teamCommand& command) {
  // A `member` of 0 or of another team fails the membership test, and a leader cannot kick or
  // promote himself.
  return command.actor == team.leader && command.member != command.actor && isMember(team, command.member);
}

// `leaving` must be a member, which prepare checks before both calls. With members 7, 9, 4 under
// leader 7, the departure of 7 leaves 9, 4 under leader 9.
std::shared_ptr<teamWrite> departure(const teamRef& current, std::uint32_t leaving) {
  // Two members cannot stay a team: whoever leaves or is kicked, both lose it.
  if (current->members.size() <= 2) return plannedChange(current, nullptr);
  playerTeam next = *current;
  std::erase(next.members, leaving);
  // The size test above leaves somebody in the roster here, so there is a front member to take the
  // lead.
  if (next.leader == leaving) next.leader = next.members.front();
  return plannedChange(current, std::make_shared<const playerTeam>(std::move(next)));
}

}  // namespace

std::shared_ptr<teamWrite> prepare(const teamCommand& command, const teamRef& current) {
  if (!current) {
    // Only an accepted invitation by a player without a team founds one; a
    // command for a team that no longer exists is refused.
    if (command.team != 0 || command.action != teamAnswerAction || command.member == command.actor) return nullptr;
    playerTeam founded;
    founded.leader = command.actor;
    // The founder leads and takes the first roster position. The id and revision stay 0 until
    // persist fills them in.
    founded.members = {command.actor, command.member};
    return plannedChange(nullptr, std::make_shared<const playerTeam>(std::move(founded)));
  }
  const playerTeam& team = *current;
  // Membership is judged on the current value, so a command from a player who has left the team in
  // the meantime is refused.
  if (!isMember(team, command.actor)) return nullptr;
  switch (command.action) {
    case teamKickAction:
      if (!leaderActsOnMate(team, command)) return nullptr;
      return departure(current, command.member);
    case teamLeaveAction:
      return departure(current, command.actor);
    case teamPromoteAction: {
      if (!leaderActsOnMate(team, command)) return nullptr;
      playerTeam next = team;
      next.leader = command.member;
      return plannedChange(current, std::make_shared<const playerTeam>(std::move(next)));
    }
    case teamAnswerAction: {
      // The leader is the actor of an accepted invitation and `member` is the one joining. At five
      // members a sixth is admitted; at six the answer is refused.
      if (command.actor != team.leader || team.members.size() >= teamCapacity || isMember(team, command.member))
        return nullptr;
      playerTeam next = team;
      next.members.push_back(command.member);
      return plannedChange(current, std::make_shared<const playerTeam>(std::move(next)));
    }
    case teamLootOrderAction: {
      if (command.actor != team.leader || command.lootOrder > 2) return nullptr;
      if (command.lootOrder == team.lootOrder) {
        // Nothing to store: no revision is consumed.
        auto unchanged = plannedChange(current, current);
        // Marking the write applied here lets the requester see success although persist never
        // ran, with the revision the team already has.
        unchanged->revision = team.revision;
        unchanged->applied = true;
        return unchanged;
      }
      playerTeam next = team;
      next.lootOrder = command.lootOrder;
      return plannedChange(current, std::make_shared<const playerTeam>(std::move(next)));
    }
    default:
      return nullptr;
  }
}

error teamWrite::persist(transaction& tx) {
  // The writer may run this again after a rollback that was not its doing, so
  // everything it sets is derived here.
  applied = false;
  revision = 0;
  if (previous) {
    auto stored = storedTeamRevision(tx, previous->id);
    if (!stored) return stored.error();
    // The plan was made from `previous`. If the row is gone or has moved to another revision, the
    // plan no longer fits, and the change ends unapplied but without error.
    if (!*stored || **stored != previous->revision) return {};
  }
  if (updated) {
    for (std::uint32_t member : updated->members) {
      // Members carried over still have their old roster rows at this point and would be found as
      // taken, so only newcomers are looked up.
      if (previous && isMember(*previous, member)) continue;
      auto taken = storedTeamMember(tx, member);
      if (!taken) return taken.error();
      if (*taken) return {};
    }
  }
  // Raised only after the checks that can leave the change unapplied, so a stale plan or a taken
  // member uses up no revision.
  auto raised = raiseTeamRevision(tx);
  if (!raised) return raised.error();
  const std::uint64_t committed = *raised;
  if (updated) {
    for (const characterRecord& record : players) {
      if (error err = insertPlayerRecord(tx, record)) return err;
    }
    // Revision and id are set anew on each run, so a rerun may start from an `updated` that an
    // earlier run already replaced.
    playerTeam next = *updated;
    next.revision = committed;
    if (previous) {
      next.id = previous->id;
      if (error err = updateTeamRow(tx, next.id, next.leader, next.lootOrder, committed)) return err;
      auto deleted = deleteTeamRoster(tx, next.id);
      if (!deleted) return deleted.error();
      // The roster is rewritten whole, and the count proves that the deleted rows matched the
      // plan. When 9 leaves 7, 9, 4, three rows must go before 7 is inserted at position 0 and 4
      // at position 1.
      if (*deleted != static_cast<std::int64_t>(previous->members.size()))
        return errorf("team {} roster deletion affected {} rows", next.id, *deleted);
    } else {
      auto id = insertTeamRow(tx, next.leader, next.lootOrder, committed);
      if (!id) return id.error();
      next.id = *id;
    }
    for (std::size_t position = 0; position < next.members.size(); ++position) {
      const std::uint32_t member = next.members[position];
      auto inserted = insertTeamMember(tx, member, next.id, static_cast<std::uint32_t>(position));
      if (!inserted) return inserted.error();
      if (*inserted != 1) return errorf("team {} member {} insertion affected {} rows", next.id, member, *inserted);
    }
    // Nobody else has seen the planned value yet: it is replaced by the stored one.
    updated = std::make_shared<const playerTeam>(std::move(next));
  } else {
    // Without either value there is nothing to store, and the deletion below needs the id of
    // `previous`.
    if (!previous) return error("team change without a team");
    auto deleted = deleteTeamRow(tx, previous->id);
    if (!deleted) return deleted.error();
    if (*deleted != 1) return errorf("team {} deletion affected {} rows", previous->id, *deleted);
  }
  // Runs only once the team's own rows are written, so a stale or refused change does not carry
  // the additional write with it.
  if (additional) {
    if (error err = additional->persist(tx)) return err;
  }
  // Set last: an error return anywhere above leaves `applied` false.
  revision = committed;
  applied = true;
  return {};
}

error loadTeams(server& s) {
  if (!s.db) return databaseClosed();
  std::map<std::uint32_t, playerTeam> teams;
  error err = forEachTeamMember(*s.db, [&](const statement& row) -> error {
    playerTeam read;
    std::uint32_t member = 0;
    if (error e = row.scan(read.id, read.revision, read.leader, read.lootOrder, member)) return e;
    // Copied first because `read` is moved from in the same call that needs the id as key.
    const std::uint32_t id = read.id;
    // There is one row per member, and only a team's first row creates its entry. Rows for team 3
    // with members 7 and then 9 give one team with the roster 7, 9, in the order the query
    // delivers them.
    teams.try_emplace(id, std::move(read)).first->second.members.push_back(member);
    return {};
  });
  if (err) return err;
  for (auto& [id, read] : teams) {
    const teamRef team = std::make_shared<const playerTeam>(std::move(read));
    for (std::uint32_t member : team->members) {
      auto c = s.characters.find(member);
      // A member whose character is not loaded stays in the roster; there is just no character to
      // hand the team to.
      if (c == s.characters.end() || !c->second) continue;
      c->second->team = team;
      c->second->teamRevision = team->revision;
    }
  }
  return {};
}

}  // namespace qv
