#pragma once
// The directory of teams: one task that queues every team change per team in
// arrival order, and one task per team that decides and stores one change at
// a time. Changes of different teams run side by side; the directory itself
// never blocks (replies have room for one value, and a team task holds at
// most the one operation in flight).
#include "database/database_writer.hpp"
#include "database/persistence.hpp"
#include "task/error.hpp"
#include "task/mailbox.hpp"
#include "task/reply.hpp"
#include "task/signal.hpp"
#include "teams/teams.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

namespace qv {

// The answer to one operation: the planned change (none when refused or when
// the team is unknown) and the error of storing it.
struct teamResult {
  std::shared_ptr<teamWrite> write;
  error err;
  // A committed change: stored (or needing no storing) without error.
  bool committed() const { return !err && write && write->applied; }
};

// One queued change.
struct teamOperation {
  std::shared_ptr<databaseWrite> additional;  // committed with the change
  teamCommand command;
  std::vector<characterRecord> players;  // stored before the roster is written
  reply<teamResult> done;
};

class teamRuntime;

// What a team task reports to the directory.
struct teamCompletion {
  teamRuntime* owner = nullptr;
  teamOperation request;
  teamResult result;
};

class teamDirectory {
 public:
  using event = std::variant<teamOperation, teamCompletion, std::monostate>;  // monostate: stopping closed

  teamDirectory() = default;
  teamDirectory(const teamDirectory&) = delete;
  teamDirectory& operator=(const teamDirectory&) = delete;
  // Stops the directory if nobody did and waits for it.
  ~teamDirectory();

  // The directory's inbox: new operations, team task completions and the
  // stop. Unbounded, so that neither a sender nor a team task waits for the
  // directory to take its value; closed once the directory has ended, when
  // whatever was still queued is answered "team directory is closed".
  const std::shared_ptr<mailbox<event>> requests = std::make_shared<mailbox<event>>();
  qv::signal stopping;  // closed by the owner to ask the directory to stop
  qv::signal done;      // closed once the directory and every team task have ended

 private:
  friend std::shared_ptr<teamDirectory> newTeamDirectory(const databaseWriter&, std::map<std::uint32_t, teamRef>);
  std::jthread thread_;
};

// Starts the directory of teams over the loaded teams by id.
std::shared_ptr<teamDirectory> newTeamDirectory(const databaseWriter& writer, std::map<std::uint32_t, teamRef> teams);

// The identity of a team (0: none, so no player counts as in a team).
std::uint32_t teamIdentity(const playerTeam& team);

// The error of an operation sent to a stopped directory: "team directory is closed".
const error& teamDirectoryClosed();

// Sends one operation (its reply is made here) and waits for its result; the
// error teamDirectoryClosed() once the directory has stopped.
teamResult runTeamOperation(teamDirectory& directory, teamOperation operation);

// Asks the directory to stop and waits until it has: operations in flight and
// queued are answered first. Idempotent.
void stopTeamDirectory(teamDirectory& directory);

// `teams` of `server`: the directory of teams, started over the server's
// characters' teams with its database writer when it has none yet.
std::shared_ptr<teamDirectory> teams(server& s);

}  // namespace qv
