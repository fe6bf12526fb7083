#pragma once
// The world directory task: owns the routes, the zone table, presence, the
// mission catalog, the game clock and weather, the queue of world operations
// and the admissions held behind it, and the queues of cross-zone messages. It waits only on its inbox (and its 1 s
// expiry tick): every exchange with a zone runs on a helper task that reports back through the inbox, so one slow zone
// delays only what is addressed to it.
#include "world/mission_catalog.hpp"
#include "world/world_runtime.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace qv {

// Short tasks of the directory that block (world operations, cross-zone
// deliveries, the stop of a retired zone). A job gets an idle thread, or a
// new one up to the limit; beyond it, it waits in order for the first thread
// that comes free, so a burst of work is never a burst of threads. No job
// waits on a job still queued: what only waits for a zone or a signal (an
// arrival, a quiescing zone, the stop) is no job at all but a callback. When
// no new thread can be started (the system's thread limit), the job waits
// for the first thread that comes free, or runs on the caller when there is
// none at all: slower, but the world (and its stop) goes on. The destructor
// joins them all.
class helperTasks {
 public:
  // Starts a thread for a worker's loop; throws std::system_error when the
  // system has none to give (a test can make it so).
  using threadStarter = std::function<std::jthread(std::function<void()>)>;

  // Enough for the operation that runs and the deliveries under way.
  static constexpr std::size_t defaultLimit = 16;

  helperTasks() = default;
  explicit helperTasks(threadStarter starter) : starter_(std::move(starter)) {}
  explicit helperTasks(std::size_t limit, threadStarter starter = {}) : limit_(limit), starter_(std::move(starter)) {}
  helperTasks(const helperTasks&) = delete;
  helperTasks& operator=(const helperTasks&) = delete;
  ~helperTasks();
  void start(std::function<void()> job);
  // Lets the running jobs end and joins every thread.
  void stop();

 private:
  struct idleWorker {
    std::condition_variable wake;
    std::function<void()> job;  // set by start
  };
  void work(std::function<void()> job);
  std::mutex mu_;
  std::vector<idleWorker*> idle_;              // threads waiting for a job
  std::deque<std::function<void()>> waiting_;  // jobs no thread could be started for
  bool closing_ = false;
  std::vector<std::jthread> workers_;
  std::size_t limit_ = defaultLimit;
  threadStarter starter_;
};

class worldDirectory {
 public:
  worldDirectory(worldRuntime& world, std::shared_ptr<directoryInbox> inbox, worldServices services,
                 worldEnvironment environment, worldCoordinator coordinator,
                 std::map<std::uint32_t, std::shared_ptr<zoneRuntime>> zones, std::map<std::uint32_t, routeRef> routes,
                 std::map<std::uint32_t, playerPresence> presence, missionCatalog missions);
  worldDirectory(const worldDirectory&) = delete;
  worldDirectory& operator=(const worldDirectory&) = delete;

  // Serves the inbox until the directory has wound down, stops every zone and
  // closes the handle's `done`.
  void run();

 private:
  using held = std::vector<worldLookup>;
  void handle(directoryEvent& event);
  void report(directoryReport r);
  // What a callback uses to report: from another thread through the inbox;
  // on the directory's own (a signal already closed, a zone already gone)
  // queued for its next turn, since the inbox is a hand-over to itself.
  std::function<void(directoryReport)> reporter();
  routeRef arrive(const std::shared_ptr<character>& player, std::shared_ptr<zoneCommand> command);
  std::shared_ptr<zoneRuntime> zoneOf(std::uint32_t playfield);
  std::shared_ptr<zoneRuntime> startZone(std::unique_ptr<server> state, std::uint32_t playfield);
  void createMission(missionCreation& creation);
  void transfer(worldTransfer& request);
  void createPlayer(playerCreation& request);
  void expireMissions(wallTime now);
  void enqueue(worldOperation op);
  void retire(missionOperation op);
  void finishOperation(error err);
  void startOperation();
  void queueMessage(worldMessage& message);
  void delivered(worldDelivery& delivery);
  void startDelivery(std::uint32_t entity, std::shared_ptr<zoneCommand> command);
  void quiesce(const std::shared_ptr<zoneRuntime>& zone);
  void dropRetiredZones();
  void windDown();
  bool busy() const;

  worldRuntime& world_;
  std::shared_ptr<directoryInbox> inbox_;
  worldServices services_;
  worldEnvironment environment_;
  worldCoordinator coordinator_;
  std::map<std::uint32_t, std::shared_ptr<zoneRuntime>> zones_;
  std::vector<std::shared_ptr<zoneRuntime>> zoneOrder_;  // the zones in the order they were made
  std::map<std::uint32_t, routeRef> routes_;
  std::map<std::uint32_t, playerPresence> presence_;
  missionCatalog missions_;
  bool stoppingReceived_ = false;
  std::size_t arrivals_ = 0;
  std::size_t quiescing_ = 0;
  std::size_t retiring_ = 0;  // retired mission worlds' zones being stopped
  // The worlds of missions that were removed: each zone is stopped and dropped
  // once no operation runs and no player is routed to it.
  std::set<std::uint32_t> retiredWorlds_;
  std::vector<error> retiredStopErrors_;
  std::deque<worldOperation> lifecycle_;
  std::map<std::uint32_t, held> admissions_;
  std::set<std::uint32_t> expiring_;
  // Cross-zone messages: per entity in arrival order, the first in delivery.
  std::map<std::uint32_t, std::deque<worldMessage>> messages_;
  std::size_t queuedMessages_ = 0;
  std::optional<ticker> expiry_;
  std::uint64_t stoppingWatch_ = 0;  // the callback on world_.stopping
  std::thread::id self_;             // the directory's thread
  std::deque<directoryReport> ownReports_;
  helperTasks helpers_;  // last but one: joined before the state above goes
};

// Builds the routes, presence, chat persons and teams of the loaded world and
// its partition, starts every zone task and the directory, and returns the
// handle. Takes the world's accepted missions (`missionExpiry`) for the
// catalog and its pending browser creations for the coordinator. Fails, with
// no task started, on a character in the wrong partition, an id owned twice
// or the chat runtime's error.
result<std::shared_ptr<worldRuntime>> newWorldRuntime(server& world,
                                                      std::map<std::uint32_t, std::unique_ptr<server>> partitions,
                                                      worldHooks hooks);

}  // namespace qv
