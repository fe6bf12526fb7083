#pragma once
// Player ids back while the world runs. Characters without a password (an
// unadopted visitor, a default character of the login port) in no team are
// removed when their player has been absent 30 days of the world's running
// time, and default characters that never joined before this run started;
// when the ids a passwordless character may still take fall under the
// reserve, the longest absent go earlier, oldest first, never one absent
// less than a day. Each batch is a world operation on the road of the
// console's deletion: every zone parked, each prepares its part for the whole
// set, one commit, each applies; the zones run between batches.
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
#include <thread>
#include <vector>

namespace qv {

// Players per operation: what one park of every zone covers.
inline constexpr std::size_t passwordlessBatch = 250;
// How often the expiry runs, on the world's running time.
inline constexpr std::chrono::minutes passwordlessExpiryPeriod{10};
// How often the running time is stored and the free ids are counted.
inline constexpr std::chrono::minutes passwordlessPressurePeriod{1};

// What one batch did.
struct passwordlessBatchResult {
  std::size_t removed = 0;
  std::size_t moved = 0;            // others sent out of removed mission worlds
  std::vector<std::uint32_t> kept;  // online, being joined or failing: not removed
  nanoseconds stall{};              // how long the zones were parked for the commit
};

// One batch, as (part of) a world operation's run: those of `ids` online,
// being joined (an admission of the login port, an arrival, a pending
// browser creation) or whose removal fails stay and are listed in `kept`.
result<passwordlessBatchResult> removePasswordlessPlayers(worldRuntime& world, worldCoordinator& coordinator,
                                                          const std::vector<std::uint32_t>& ids);

// The same submitted as a world operation; waits for it.
result<passwordlessBatchResult> removePasswordlessPlayersOperation(worldRuntime& world, std::vector<std::uint32_t> ids);

// The figures of a pass; the defaults are the server's.
struct passwordlessRules {
  std::size_t batch = passwordlessBatch;
  std::int64_t idLimit = playerIDLimit;
  std::int64_t namedReserve = namedPlayerIDReserve;
  std::int64_t reserve = passwordlessIDReserve;
  std::int64_t lifetime = passwordlessPlayerLifetimeSeconds;
  std::int64_t minimumAbsence = passwordlessReclaimMinimumAbsenceSeconds;
};

struct passwordlessPassResult {
  std::size_t expired = 0;
  std::size_t reclaimed = 0;
  bool underReserve = false;  // still under the reserve at the end: nobody left to go
  std::int64_t free = 0;      // the free passwordless ids counted last
};

// One pass at the running time `running`: with `expire` the 30-day expiry
// (and the default characters that never joined made in an earlier run),
// then the reclaim while the free passwordless ids are under the
// reserve. Each batch is logged in one line. `stop`, when given, is asked
// before each batch.
result<passwordlessPassResult> passwordlessPass(worldRuntime& world, database& db, std::int64_t running, bool expire,
                                                const passwordlessRules& rules = {},
                                                const std::function<bool()>& stop = {});

// The periodic task of a running server: a pass at once, then the running
// time stored and the free ids counted every passwordlessPressurePeriod and
// the expiry every passwordlessExpiryPeriod. With an untrusted running time
// (a presence far ahead of it) nothing is removed in this run.
class passwordlessMaintenance {
 public:
  // Starts the task; `srv` (with its world) outlives it.
  explicit passwordlessMaintenance(server& srv);
  // Stops the task, after the batch it is running.
  ~passwordlessMaintenance();
  passwordlessMaintenance(const passwordlessMaintenance&) = delete;
  passwordlessMaintenance& operator=(const passwordlessMaintenance&) = delete;

 private:
  void run();

  server& srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qv
