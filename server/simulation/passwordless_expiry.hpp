#pragma once
// Player ids back while the world runs. Characters without a password (an
// unadopted visitor, a default character of the login port) are removed when
// their player has been absent 30 days of the world's running time, and
// default characters that never joined before this run started; when the ids
// a passwordless character may still take fall under the reserve, the
// longest absent go earlier, oldest first, never one absent less than a day.
// A team member leaves its team as the console's deletion makes it leave.
// Each batch is a world operation on the road of the console's deletion:
// every zone parked, each prepares its part for the whole set, one commit,
// each applies; batches are sized so that a park stays short, and the zones
// run between them.
#include "database/passwordless_pace.hpp"
#include "database/player_ids.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/world_runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qv {

// Players per operation at most: what one park of every zone covers.
inline constexpr std::size_t passwordlessBatch = 250;
// How long one park of every zone may hold the world: the batches are sized
// to it.
inline constexpr std::chrono::milliseconds passwordlessParkTarget{50};
// The zones run between two batches this many times the last park, and never
// less than the target, so that a long pass stops the world for a fraction of
// its time only.
inline constexpr int passwordlessPauseFactor = 3;
// How often the expiry runs, on the world's running time.
inline constexpr std::chrono::minutes passwordlessExpiryPeriod{10};
// How often the running time is stored and the free ids are counted.
inline constexpr std::chrono::minutes passwordlessPressurePeriod{1};

// Under pressure (the free ids under the reserve) the expiry gives back at
// least this many ids an hour: twice what the ceiling on new characters
// without a password hands out, so that it gains on them.
inline constexpr std::uint32_t passwordlessPressureIDsPerHour = 2 * passwordlessCharactersPerHour;

// The size of the next batch from the parks before it. A park costs a fixed
// part (the park itself, the commit, the statements) and a part per id; both
// are fitted to the last parks, and the batch is the one whose park meets the
// target. When the fixed part alone comes near the target, halving the batch
// no longer shortens the park: the park then aims at a quarter over the fixed
// part. The batch at most doubles from one park to the next, stays between 1
// and `largest`, and starts at an eighth of `largest`, so that the first park
// of a run is short however large the world.
class passwordlessPace {
 public:
  explicit passwordlessPace(std::size_t largest = passwordlessBatch);
  // The next batch; with `pressure` at least the one that, parks and pauses
  // included, gives back passwordlessPressureIDsPerHour an hour.
  std::size_t batch(bool pressure = false) const;
  // A batch of `ids` just held the zones `park` at its longest.
  void parked(std::size_t ids, nanoseconds park);
  // How long the zones run before the next batch.
  nanoseconds pause() const;
  // The model as fitted: a park of n ids lasts fixed() + n * perID().
  nanoseconds fixed() const;
  nanoseconds perID() const;

 private:
  struct sample {
    double ids = 0;
    double seconds = 0;
  };
  double parkOf(double ids) const { return fixed_ + perID_ * ids; }
  void fit();

  std::size_t largest_;
  std::size_t batch_;
  nanoseconds last_{};
  std::vector<sample> samples_;  // the last parks, oldest first
  double fixed_ = 0;             // s
  double perID_ = 0;             // s
};

// Which players one batch may take, chosen before its world operation and
// chosen again inside it: characters without a password last present at or
// before `lastPresent`, and with `unjoined` the default characters that never
// joined made in an earlier run.
struct passwordlessSelection {
  std::vector<std::uint32_t> ids;
  std::int64_t lastPresent = 0;
  bool unjoined = false;
};

// What one batch did.
struct passwordlessBatchResult {
  std::size_t removed = 0;
  std::size_t moved = 0;            // others sent out of removed mission worlds
  std::vector<std::uint32_t> kept;  // online, being joined, or no longer to go: not removed
  // To go each alone in a batch of its own: team members, who leave their
  // team as they go, and those of a set that failed.
  std::vector<std::uint32_t> alone;
  // Whose removal failed alone for a cause of its own (logged); a failure of
  // the whole system fails the batch instead.
  std::vector<std::uint32_t> failed;
  nanoseconds stall{};    // the longest the zones were parked for it
  std::size_t parks = 0;  // how many times they were parked for it
};

// One batch, as (part of) a world operation's run. Once every zone is parked
// the set is chosen again: those online, being joined (an admission of the
// login port, a browser's launch, an arrival, a pending browser creation),
// present since `lastPresent` (also a presence a zone holds and the database
// not yet) or with a password by now stay and are listed in `kept`.
result<passwordlessBatchResult> removePasswordlessPlayers(worldRuntime& world, worldCoordinator& coordinator,
                                                          const passwordlessSelection& selection);

// The same submitted as a world operation; waits for it.
result<passwordlessBatchResult> removePasswordlessPlayersOperation(worldRuntime& world,
                                                                   passwordlessSelection selection);

// The figures of a pass; the defaults are the server's.
struct passwordlessRules {
  std::size_t batch = passwordlessBatch;
  std::int64_t idLimit = playerIDLimit;
  std::int64_t namedReserve = namedPlayerIDReserve;
  std::int64_t reserve = passwordlessIDReserve;
  std::int64_t lifetime = passwordlessPlayerLifetimeSeconds;
  std::int64_t minimumAbsence = passwordlessReclaimMinimumAbsenceSeconds;
};

// What the passes of one run carry from one to the next.
struct passwordlessRun {
  passwordlessPace pace;
  // Those whose removal failed alone for a cause of their own: logged once
  // and not listed again in this run, so that the longest absent do not come
  // first in every pass. A failure of the whole system ends the pass.
  std::set<std::uint32_t> failing;
  // The free named ids were under namedIDsLowWater at the last count:
  // logged once each time they fall under it.
  bool namedShort = false;
};

// Called before each batch with the time the zones are owed before it (zero
// before the first); answers false to end the pass there.
using passwordlessWait = std::function<bool(nanoseconds pause)>;

struct passwordlessPassResult {
  std::size_t expired = 0;
  std::size_t reclaimed = 0;
  bool underReserve = false;   // still under the reserve at the end: nobody left to go
  std::int64_t free = 0;       // the free passwordless ids counted last
  std::int64_t freeNamed = 0;  // the ids named characters can still take
};

// One pass at the running time `running`: with `expire` the 30-day expiry
// (and the default characters that never joined made in an earlier run),
// then the reclaim while the free passwordless ids are under the
// reserve. Each batch is logged in one line; so is the first pass of a run
// (`run`) to find the free named ids under namedIDsLowWater. `run`, when given, carries the
// batch size and the failing ids over to the next pass (rules.batch is the
// largest batch either way); `wait`, when given, is called before each batch
// (without it the batches follow each other at once).
result<passwordlessPassResult> passwordlessPass(worldRuntime& world, database& db, std::int64_t running, bool expire,
                                                const passwordlessRules& rules = {}, passwordlessRun* run = nullptr,
                                                const passwordlessWait& wait = {});

// The periodic task of a running server: a pass at once, then the running
// time stored and the free ids counted every passwordlessPressurePeriod and
// the expiry every passwordlessExpiryPeriod; the zones run between its
// batches, and a pass that lasts stores the running time on its way. With an
// untrusted running time (a presence far ahead of it) nothing is removed in
// this run. It waits on the server's clock.
class passwordlessMaintenance {
 public:
  // Starts the task; `srv` (with its world) outlives it.
  explicit passwordlessMaintenance(server& srv, const passwordlessRules& rules = {});
  // Stops the task, after the batch it is running.
  ~passwordlessMaintenance();
  passwordlessMaintenance(const passwordlessMaintenance&) = delete;
  passwordlessMaintenance& operator=(const passwordlessMaintenance&) = delete;

 private:
  void run();
  void storeRunningTime();

  server& srv_;
  passwordlessRules rules_;
  steadyTime stored_{};  // when the running time was last stored
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qv
