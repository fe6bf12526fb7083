/*
 * Runs the world's directory: one thread that owns the tables of zones, player routes, presence
 * and missions, and changes them event by event from an inbox, so they need no lock. Work that
 * blocks goes to helperTasks threads, whose results come back as reports or deliveries. World
 * operations run one at a time from a queue, and messages one at a time for each entity.
 * newWorldRuntime builds the tables from the partitioned server and starts the thread; run leaves
 * its loop once a stop was asked for and all counted work has reported back.
 */
#include "simulation/world_directory.hpp"

#include "database/identities.hpp"
#include "simulation/zone_loop.hpp"
#include "chat/chat_runtime.hpp"
#include "teams/team_directory.hpp"
#include "task/thread.hpp"

#include "task/log.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace qv {

namespace {

using namespace std::chrono_literals;

// Makes a route whose ready is closed from the start, so whoever waits on it goes straight on to
// read zone or err.
routeRef settledRoute(std::shared_ptr<zoneRuntime> zone, error err = {}) {
  auto route = std::make_shared<worldRoute>();
  route->zone = std::move(zone);
  route->err = std::move(err);
  route->ready.close();
  return route;
}

// The finish of a mission operation: the zone's request gets the answer; an
// expiry has nobody to tell, so its failure is logged.
void finishMissionOperation(const missionOperation& op, const error& err) {
  if (op.done) {
    op.done->set(err);
  } else if (err) {
    logf("Expiring routed mission: {}", err);
  }
}

}  // namespace

helperTasks::~helperTasks() { stop(); }

// Tries an idle thread, then a new one, then the waiting list. With a limit of 4 and four busy
// threads, the fifth job waits until one of them finishes.
void helperTasks::start(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (idle_.empty() && workers_.size() >= limit_) {
    // Every thread the directory may have is busy: the first that comes free takes it.
    waiting_.push_back(std::move(job));
    return;
  }
  if (idle_.empty()) {
    try {
      // The job is copied, not moved: if the thread cannot be created, the handler below still
      // needs it.
      std::function<void()> loop = [this, first = job]() mutable { work(std::move(first)); };
      workers_.push_back(starter_ ? starter_(std::move(loop)) : std::jthread(std::move(loop)));
      return;
    } catch (const std::system_error& e) {
      // An existing worker looks at the waiting list before it sleeps, so the job will be picked
      // up. With no worker at all nobody would, and the caller runs it.
      if (!workers_.empty()) {
        logf("World directory: no thread for a task ({}); it waits for a free one", e.what());
        waiting_.push_back(std::move(job));
        return;
      }
      logf("World directory: no thread for a task ({}); it runs at once", e.what());
    }
    // Released first, because a job that called start itself would otherwise lock mu_ twice.
    lock.unlock();
    job();
    return;
  }
  // Handed to one waiting thread, so no job ever queues behind another.
  idleWorker* w = idle_.back();
  // Taken off the list under the lock, so no second job can reach this worker before it wakes. The
  // pointer stays valid because the worker cannot leave its wait without that lock.
  idle_.pop_back();
  w->job = std::move(job);
  w->wake.notify_one();
}

// The loop of one helper thread: run the job, take a waiting one if there is one, otherwise sleep
// until start hands one over or stop closes the pool.
void helperTasks::work(std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;  // what it captured goes before the next wait
    std::unique_lock lock(mu_);
    // Looked at before closing_, so jobs already waiting when stop is called are still run.
    if (!waiting_.empty()) {
      job = std::move(waiting_.front());
      waiting_.pop_front();
      continue;
    }
    if (closing_) return;
    idleWorker self;
    // The entry points into this thread's stack. It is gone from the list before the thread moves
    // on, since start pops it and stop clears the list.
    idle_.push_back(&self);
    self.wake.wait(lock, [&] { return self.job || closing_; });
    // Woken by stop with nothing handed over. A job handed over just before the stop is still run.
    if (!self.job) return;
    job = std::move(self.job);
  }
}

void helperTasks::stop() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (idleWorker* w : idle_) w->wake.notify_one();
    idle_.clear();
  }
  // Joined without the lock, which the workers need to finish their loops. A second call, such as
  // the destructor's after run, finds both lists empty.
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
}

worldDirectory::worldDirectory(worldRuntime& world, std::shared_ptr<directoryInbox> inbox, worldServices services,
                               worldEnvironment environment, worldCoordinator coordinator,
                               std::map<std::uint32_t, std::shared_ptr<zoneRuntime>> zones,
                               std::map<std::uint32_t, routeRef> routes,
                               std::map<std::uint32_t, playerPresence> presence, missionCatalog missions)
    : world_(world),
      inbox_(std::move(inbox)),
      services_(std::move(services)),
      environment_(environment),
      coordinator_(std::move(coordinator)),
      zones_(std::move(zones)),
      routes_(std::move(routes)),
      presence_(std::move(presence)),
      missions_(std::move(missions)) {
  // Starts in ascending playfield order; zones made later are appended. The final stop walks this
  // list.
  for (const auto& [playfield, zone] : zones_) zoneOrder_.push_back(zone);
}

// Each counter is raised when work starts and lowered by its report or delivery, so a report that
// never came would keep the directory running for good.
bool worldDirectory::busy() const {
  return !stoppingReceived_ || arrivals_ != 0 || quiescing_ != 0 || retiring_ != 0 || !lifecycle_.empty() ||
         queuedMessages_ != 0;
}

// A report raised on the directory's own thread goes to ownReports_ instead of the inbox, which
// that same thread has to empty.
std::function<void(directoryReport)> worldDirectory::reporter() {
  return [this, inbox = inbox_](directoryReport r) {
    if (std::this_thread::get_id() == self_) {
      ownReports_.push_back(std::move(r));
      return;
    }
    (void)inbox->send(directoryEvent(std::in_place_index<directoryChannels::reports>, std::move(r)));
  };
}

void worldDirectory::run() {
  // Set before the first reporter() is used, since reporters compare against it.
  self_ = std::this_thread::get_id();
  const qv::clock& clock = world_.clock;
  expiry_.emplace(1s, clock.now());
  // The stop request reaches the inbox like any report, so the one wait
  // below also sees it.
  stoppingWatch_ = world_.stopping.onClose([send = reporter()] {
    send(directoryReport{directoryReport::kind::stopping, {}});
  });
  for (;;) {
    // Emptied before each wait: an entry here does not wake the inbox, and it may be the one that
    // ends busy().
    while (!ownReports_.empty()) {
      directoryReport r = std::move(ownReports_.front());
      ownReports_.pop_front();
      report(std::move(r));
    }
    if (!busy()) break;
    if (expiry_ && expiry_->due(clock.now())) {
      expiry_->take(clock.now());
      expireMissions(clock.wallNow());
      // Goes round again because the expiry may have queued operations.
      continue;
    }
    std::optional<directoryEvent> event;
    // Without a ticker, as during the wind-down, only an event ends the wait.
    inbox_->receiveUntil(expiry_ ? expiry_->next : steadyTime::max(), event);
    if (event) handle(*event);
  }
  world_.stopping.cancelOnClose(stoppingWatch_);
  // Late senders now fail with the closed-connection error instead of waiting.
  inbox_->close();
  // The helpers' jobs use the runtime and the coordinator, so they are joined before the zones are
  // stopped.
  helpers_.stop();
  std::vector<error> errors = std::move(retiredStopErrors_);
  for (const auto& zone : zoneOrder_) {
    zone->stopping.close();
    zone->done.wait();
    // Read after done, when the zone has finished. The errors of zones retired earlier come first
    // in the joined error.
    errors.push_back(zone->stopError);
  }
  routes_.clear();
  zones_.clear();
  zoneOrder_.clear();
  world_.stopError = error::join(std::move(errors));
  // Closed last: stopWorld reads stopError as soon as this lets it through.
  world_.done.close();
}

// Handles one event on the directory's thread. A case that blocked here would hold up every later
// event, so slow work is passed to the helpers.
void worldDirectory::handle(directoryEvent& event) {
  namespace ch = directoryChannels;
  switch (event.index()) {
    case ch::snapshots: {
      const wallTime now = world_.clock.wallNow();
      const worldEnvironment& e = environment_;
      // Clock and weather are worked out at the moment of asking; weather whose end has passed is
      // given as 0.
      std::get<ch::snapshots>(event).set(worldSnapshot{arrivals_, zones_,
                                                       currentGameSeconds(e.clockStarted, e.gameSeconds, now),
                                                       now < e.weatherUntil ? e.weather : 0});
      break;
    }
    case ch::environment: {
      auto& update = std::get<ch::environment>(event);
      // Changes the directory's copy, which zones made from now on start with. The reply lists the
      // zones that already exist.
      update.change->apply(environment_);
      update.reply.set(zoneOrder_);
      break;
    }
    case ch::operations:
      enqueue(std::move(std::get<ch::operations>(event)));
      break;
    case ch::playerCreations:
      createPlayer(std::get<ch::playerCreations>(event));
      break;
    case ch::admissions: {
      auto& request = std::get<ch::admissions>(event);
      // A known route is given even while an operation runs. An unknown player waits while
      // operations are queued, since one of them may be creating it; otherwise the answer is null
      // at once.
      if (const auto it = routes_.find(request.player); it != routes_.end()) {
        request.reply.set(it->second);
      } else if (!lifecycle_.empty()) {
        admissions_[request.player].push_back(std::move(request));
      } else {
        request.reply.set(nullptr);
      }
      break;
    }
    case ch::lookups: {
      auto& request = std::get<ch::lookups>(event);
      // Unlike an admission, a lookup is not held back for running operations.
      const auto it = routes_.find(request.player);
      request.reply.set(it == routes_.end() ? nullptr : it->second);
      break;
    }
    case ch::transfers:
      transfer(std::get<ch::transfers>(event));
      // A player sent on from a retired world may have been its last.
      dropRetiredZones();
      break;
    case ch::ownership: {
      auto& request = std::get<ch::ownership>(event);
      // A zone here replaces the player's route with a settled one; no zone means the player is
      // gone, and route and presence go together.
      if (request.zone) {
        routes_[request.id] = settledRoute(request.zone);
      } else {
        routes_.erase(request.id);
        presence_.erase(request.id);
      }
      request.done.close();
      break;
    }
    case ch::messages:
      queueMessage(std::get<ch::messages>(event));
      break;
    case ch::deliveries:
      delivered(std::get<ch::deliveries>(event));
      break;
    case ch::presence: {
      auto& update = std::get<ch::presence>(event);
      for (auto& entry : update.players) {
        const auto it = routes_.find(entry.id);
        // An entry from a zone that no longer owns the player is stale.
        if (it != routes_.end() && it->second->zone == update.zone) presence_[entry.id] = std::move(entry);
      }
      update.done.close();
      break;
    }
    case ch::people: {
      auto& query = std::get<ch::people>(event);
      const auto it = presence_.find(query.id);
      query.reply.set(it == presence_.end() ? playerPresence{} : it->second);
      break;
    }
    case ch::missionLookups: {
      auto& query = std::get<ch::missionLookups>(event);
      query.reply.set(lookup(missions_, query.id, query.world, query.exterior));
      break;
    }
    case ch::missionChanges: {
      auto& change = std::get<ch::missionChanges>(event);
      // The instance's zone is only marked here; dropRetiredZones stops it once no operation is
      // left and no player is routed to it.
      if (change.removed) {
        removeMission(missions_, change.mission);
        retiredWorlds_.insert(change.mission.world);
      } else if (missions_.byID.contains(change.mission.id)) {
        addMission(missions_, change.mission);
      }
      change.done.close();
      break;
    }
    case ch::missionCreations:
      createMission(std::get<ch::missionCreations>(event));
      break;
    case ch::missionOperations:
      retire(std::move(std::get<ch::missionOperations>(event)));
      break;
    case ch::missionParticipants: {
      auto& query = std::get<ch::missionParticipants>(event);
      std::vector<std::shared_ptr<zoneRuntime>> out;
      // Keeps the list free of duplicates: two entities in the same zone add it once. The
      // mission's own zone comes first, and entities without a route are left out.
      auto add = [&](const std::shared_ptr<zoneRuntime>& z) {
        if (std::find(out.begin(), out.end(), z) == out.end()) out.push_back(z);
      };
      if (const auto it = zones_.find(query.world); it != zones_.end()) add(it->second);
      for (const std::uint32_t id : query.entities) {
        if (const auto it = routes_.find(id); it != routes_.end()) add(it->second->zone);
      }
      query.reply.set(std::move(out));
      break;
    }
    case ch::reports:
      report(std::get<ch::reports>(event));
      break;
  }
}

void worldDirectory::report(directoryReport r) {
  switch (r.what) {
    case directoryReport::kind::arrived:
      --arrivals_;
      break;
    case directoryReport::kind::quiesced:
      --quiescing_;
      break;
    case directoryReport::kind::completed:
      finishOperation(std::move(r.err));
      break;
    case directoryReport::kind::stopping:
      windDown();
      break;
    case directoryReport::kind::retiredStopped:
      --retiring_;
      if (r.err) retiredStopErrors_.push_back(std::move(r.err));
      break;
  }
}

// Gives the state its world and playfield before the runtime takes it over, then enters the zone
// in both tables, which have to stay in step.
std::shared_ptr<zoneRuntime> worldDirectory::startZone(std::unique_ptr<server> state, std::uint32_t playfield) {
  state->world = world_.shared_from_this();
  state->playfield = playfield;
  auto zone = newZoneRuntime(std::move(state), world_.hooks->zone, world_.missionChannel());
  zones_[playfield] = zone;
  zoneOrder_.push_back(zone);
  return zone;
}

// Finds the playfield's zone or makes one with the directory's current clock and weather. During
// the wind-down a new zone must be quiesced here, because windDown has already walked the list.
std::shared_ptr<zoneRuntime> worldDirectory::zoneOf(std::uint32_t playfield) {
  if (const auto it = zones_.find(playfield); it != zones_.end()) return it->second;
  const worldEnvironment& e = environment_;
  auto zone = startZone(newZone(services_, e.gameSeconds, e.clockStarted, e.weather, e.weatherUntil), playfield);
  // A zone made during the wind-down stops ticking at once.
  if (stoppingReceived_) quiesce(zone);
  return zone;
}

// Routes the player to its zone before that zone has answered. Others can find the route at once,
// but must wait for ready before they trust it.
routeRef worldDirectory::arrive(const std::shared_ptr<character>& player, std::shared_ptr<zoneCommand> command) {
  auto route = std::make_shared<worldRoute>();
  route->zone = zoneOf(player->playfield);
  routes_[player->id] = route;
  ++arrivals_;
  // An arrival only looks: it does not wake a sleeping population. It holds
  // no thread while it waits for the zone: the zone's answer settles it.
  zoneRequest request{true, std::move(command), reply<error>()};
  // Kept before the request is moved away; it shares the request's reply, so either side can
  // settle it.
  const reply<error> answer = request.done;
  answer.onReady([route, answer, send = reporter()] {
    route->err = *answer.tryGet();
    route->ready.close();
    send(directoryReport{directoryReport::kind::arrived, {}});
  });
  // A failed send is settled here, which runs the callback above: the route gets its error and the
  // count raised for the arrival is lowered again.
  if (route->zone->commands.send(std::move(request))) answer.set(closedConnection());
  return route;
}

void worldDirectory::createPlayer(playerCreation& request) {
  const std::uint32_t id = request.player->id;
  // A second creation gets a route with no zone and an error, already settled, so its caller does
  // not wait.
  if (routes_.contains(id)) {
    request.reply.set(settledRoute(nullptr, errorf("player {} already has a zone owner", id)));
    return;
  }
  routeRef route =
      arrive(request.player, std::make_shared<zoneNewPlayer>(request.player, world_.hooks->publishBrowserPlayer));
  // Admissions held for this player get the new route now instead of at the end of the operation,
  // and wait on its ready like the creator.
  if (const auto it = admissions_.find(id); it != admissions_.end()) {
    for (auto& waiting : it->second) waiting.reply.set(route);
    admissions_.erase(it);
  }
  request.reply.set(std::move(route));
}

void worldDirectory::transfer(worldTransfer& request) {
  const std::uint32_t id = request.player->id;
  const auto it = routes_.find(id);
  // Only the zone that owns the player now may send it on. If the player has already moved from A
  // to B, a second transfer from A is refused.
  if (it == routes_.end() || it->second->zone != request.source) {
    request.reply.set(errorf("character {} transfer has a stale source owner", id));
    return;
  }
  if (const auto p = presence_.find(id); p != presence_.end()) p->second.combat = false;
  arrive(request.player, std::move(request.arrival));
  // Says that the transfer was accepted, not that the player has arrived; the new route's ready
  // tells that.
  request.reply.set({});
}

void worldDirectory::createMission(missionCreation& creation) {
  const acceptedMission& mission = creation.mission;
  if (zones_.contains(mission.world)) {
    creation.reply.set(errorf("mission {} already has a zone owner", mission.id));
    return;
  }
  server& state = *creation.state;
  // An instance starts with its population in place.
  state.populationLoaded = true;
  // The instance takes over the directory's clock and weather, replacing whatever its state was
  // made with.
  state.gameSeconds = environment_.gameSeconds;
  state.clockStarted = environment_.clockStarted;
  state.weather = environment_.weather;
  state.weatherUntil = environment_.weatherUntil;
  // Collected before startZone takes the state away; the routes are written from this list
  // afterwards.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, c] : state.characters) ids.push_back(id);
  auto zone = startZone(std::move(creation.state), mission.world);
  addMission(missions_, mission);
  for (const std::uint32_t id : ids) routes_[id] = settledRoute(zone);
  if (stoppingReceived_) quiesce(zone);
  creation.reply.set({});
}

void worldDirectory::expireMissions(wallTime now) {
  for (const auto& [id, mission] : missions_.byID) {
    // Missions in expiring_ already have a retirement queued and are passed over, so the
    // one-second tick does not queue them twice.
    if (now < mission.expiresAt || expiring_.contains(id)) continue;
    const auto owner = routes_.find(mission.owner);
    // Without a route for the owner there is no zone to name in the request; the mission is looked
    // at again on the next tick.
    if (owner == routes_.end()) continue;
    // A world without a retirement (a test's) leaves expired missions alone.
    if (!world_.hooks->retireMission) continue;
    expiring_.insert(id);
    // The empty done marks an expiry: a failure is then logged instead of answered.
    retire({owner->second->zone, nullptr, std::make_shared<acceptedMission>(mission), std::nullopt});
  }
}

void worldDirectory::retire(missionOperation op) {
  // Shared because run uses it on a helper thread and finish later on the directory's thread,
  // which is also why finish may change expiring_ without a lock.
  auto shared = std::make_shared<const missionOperation>(std::move(op));
  worldOperation operation;
  operation.run = [this, shared](worldCoordinator& coordinator) -> error {
    const auto& retireMission = world_.hooks->retireMission;
    return retireMission ? retireMission(world_, coordinator, *shared) : error{};
  };
  operation.finish = [this, shared](error err) {
    finishMissionOperation(*shared, err);
    // Whatever the outcome: a failed expiry is tried again on a later tick.
    if (shared->expired) expiring_.erase(shared->expired->id);
  };
  enqueue(std::move(operation));
}

void worldDirectory::enqueue(worldOperation op) {
  lifecycle_.push_back(std::move(op));
  // The front of the queue is the running operation. A size of 1 means nothing was running;
  // otherwise finishOperation starts this one in its turn.
  if (lifecycle_.size() == 1) startOperation();
}

void worldDirectory::startOperation() {
  // The operation stays at the front until it reports, so no second one uses coordinator_ at the
  // same time.
  helpers_.start([run = lifecycle_.front().run, coordinator = &coordinator_, inbox = inbox_] {
    error err = run ? run(*coordinator) : error{};
    (void)inbox->send(directoryEvent(std::in_place_index<directoryChannels::reports>,
                                     directoryReport{directoryReport::kind::completed, std::move(err)}));
  });
}

void worldDirectory::finishOperation(error err) {
  // Called while the operation is still at the front, so anything finish enqueues is only queued
  // and is started at the end of this method.
  if (lifecycle_.front().finish) lifecycle_.front().finish(std::move(err));
  lifecycle_.pop_front();
  // Between two operations nothing holds a zone parked.
  dropRetiredZones();
  // Admissions held while the operation ran get whatever route it made.
  for (auto& [id, waiting] : admissions_) {
    const auto it = routes_.find(id);
    for (auto& request : waiting) request.reply.set(it == routes_.end() ? nullptr : it->second);
  }
  admissions_.clear();
  if (!lifecycle_.empty()) startOperation();
}

void worldDirectory::queueMessage(worldMessage& message) {
  auto& queue = messages_[message.entity];
  queue.push_back(message);
  ++queuedMessages_;
  // The front message is the one being delivered, so a later one only joins the queue. accepted
  // closes once it is queued, not once it is delivered.
  if (queue.size() == 1) startDelivery(message.entity, message.command);
  message.accepted.close();
}

void worldDirectory::delivered(worldDelivery& delivery) {
  if (delivery.err) logf("Cross-zone message for {}: {}", delivery.entity, delivery.err);
  const auto it = messages_.find(delivery.entity);
  if (it == messages_.end()) return;
  // The message just delivered was left at the front until now, which kept newer ones from
  // starting beside it. A failure is logged and does not stop the next.
  it->second.pop_front();
  --queuedMessages_;
  if (it->second.empty()) {
    messages_.erase(it);
  } else {
    startDelivery(delivery.entity, it->second.front().command);
  }
}

// The next message of an entity starts only once the previous one's delivery
// has reported, so one entity's messages run one at a time and in order.
void worldDirectory::startDelivery(std::uint32_t entity, std::shared_ptr<zoneCommand> command) {
  helpers_.start([&world = world_, entity, command = std::move(command), inbox = inbox_] {
    error err = deliver(world, entity, command);
    (void)inbox->send(
        directoryEvent(std::in_place_index<directoryChannels::deliveries>, worldDelivery{entity, std::move(err)}));
  });
}

void worldDirectory::quiesce(const std::shared_ptr<zoneRuntime>& zone) {
  // Counted before the signals are touched, so the matching report cannot arrive ahead of its
  // count.
  ++quiescing_;
  zone->quiescing.close();
  zone->quiesced.onClose([send = reporter()] { send(directoryReport{directoryReport::kind::quiesced, {}}); });
}

// A retired mission's world keeps nobody (its players were sent on), so its
// zone would only idle and be parked by every later world operation: it is
// stopped as the shutdown stops a zone (final checkpoint included) and leaves
// the zone table. Routes that still name it get the closed-connection error.
void worldDirectory::dropRetiredZones() {
  // Waits for an empty queue because an operation may have zones parked. During the stop, run ends
  // the remaining zones itself.
  if (retiredWorlds_.empty() || !lifecycle_.empty() || stoppingReceived_) return;
  for (auto world = retiredWorlds_.begin(); world != retiredWorlds_.end();) {
    const auto found = zones_.find(*world);
    if (found == zones_.end()) {
      world = retiredWorlds_.erase(world);
      continue;
    }
    const std::shared_ptr<zoneRuntime> zone = found->second;
    // A player still routed there (one arriving, or one that could not be
    // sent on) keeps the zone until its route moves.
    const bool held = std::ranges::any_of(
        routes_, [&](const auto& entry) { return entry.first < firstNPCID && entry.second->zone == zone; });
    // Only ids below firstNPCID hold the zone; routes of its NPCs do not.
    if (held) {
      ++world;
      continue;
    }
    world = retiredWorlds_.erase(world);
    zones_.erase(found);
    std::erase(zoneOrder_, zone);
    // The zone is out of both tables, so run will not stop it again; this count keeps the loop
    // alive until the helper reports its stop error.
    ++retiring_;
    helpers_.start([zone, inbox = inbox_] {
      zone->stopping.close();
      zone->join();
      (void)inbox->send(directoryEvent(std::in_place_index<directoryChannels::reports>,
                                       directoryReport{directoryReport::kind::retiredStopped, zone->stopError}));
    });
  }
}

void worldDirectory::windDown() {
  // Set first, so that zones and instances made from here on are quiesced as they start.
  stoppingReceived_ = true;
  expiry_.reset();
  for (const auto& zone : zoneOrder_) quiesce(zone);
}

// Checks that each character has one owner, gathers the starting chat, team and presence tables,
// creates the services that are still missing, and starts the zones and then the directory thread.
// A failed check returns before any zone runtime exists.
result<std::shared_ptr<worldRuntime>> newWorldRuntime(server& world,
                                                      std::map<std::uint32_t, std::unique_ptr<server>> partitions,
                                                      worldHooks hooks) {
  // Owners: NPCs of a sleeping population have routes before they are loaded.
  std::map<std::uint32_t, std::uint32_t> owners;
  if (world.populations && !world.populationLoaded) owners = world.npcOwners;
  std::map<std::uint32_t, chatPerson> persons;
  std::map<std::uint32_t, std::shared_ptr<const playerTeam>> teams;
  std::map<std::uint32_t, playerPresence> presence;
  for (const auto& [playfield, zone] : partitions) {
    std::map<std::uint32_t, std::uint32_t> attacked;
    // Counts attackers per target, so a character that is attacked without fighting back is also
    // shown in combat.
    for (const auto& [id, c] : zone->fighting) {
      if (c->fighting != 0) ++attacked[c->fighting];
    }
    for (const auto& [id, c] : zone->characters) {
      // However the zone was filled, its traces are indexed as it starts.
      noteTraces(*zone, *c);
      if (c->playfield != playfield) {
        return fail(errorf("character {} belongs to playfield {}, not {}", id, c->playfield, playfield));
      }
      // Catches a character found in two partitions, and an NPC whose partition differs from its
      // recorded owner.
      if (const auto it = owners.find(id); it != owners.end() && it->second != playfield) {
        return fail(errorf("character {} has multiple zone owners", id));
      }
      owners[id] = playfield;
      if (c->npc) continue;
      const std::uint32_t team = c->team ? teamIdentity(*c->team) : 0;
      persons[id] =
          chatPerson{id, c->name, c->browserTokenHash, zone->clients.contains(id), team, c->teamRevision, {}, {}};
      if (team != 0) teams.insert_or_assign(team, c->team);
      // Takes bits 9 and 10 of appearance: 1024 >> 9 is 2, and 2 & 3 stays 2.
      presence[id] = playerPresence{id, c->name, static_cast<std::uint16_t>((c->appearance >> 9) & 3),
                                    c->fighting != 0 || attacked.contains(id)};
    }
  }

  std::vector<acceptedMission> loaded;
  for (const auto& m : world.missionExpiry) {
    if (m) loaded.push_back(*m);
  }
  missionCatalog catalog = newMissionCatalog(loaded);

  // Services already set are kept. They must all exist before the coordinator, the zones and the
  // directory take their copies below.
  if (!world.chatService) {
    auto chat = newChatRuntime(world.db, world.databaseWriter, std::move(persons));
    if (!chat) return fail(chat.error());
    world.chatService = *chat;
  }
  if (!world.teamService) world.teamService = newTeamDirectory(world.databaseWriter, std::move(teams));
  if (!world.identities) {
    // A stored counter below firstNPCID is raised to it first, so 0 gives firstNPCID - 1.
    world.identities = newWorldIdentities(world.nextItem, std::max(world.nextNPC, firstNPCID) - 1);
  }

  worldCoordinator coordinator;
  // Assigns only the worldServices part of the server; its tables are not copied.
  static_cast<worldServices&>(coordinator) = world;
  // From now on only world operations touch the pending creations.
  coordinator.browserCreations = std::exchange(world.browserCreations, {});
  const worldEnvironment environment{world.gameSeconds, world.clockStarted, world.weather, world.weatherUntil};

  auto shared = std::make_shared<const worldHooks>(std::move(hooks));
  auto rt = std::make_shared<worldRuntime>(*world.clock, shared);
  rt->browserVisitors = world.browserVisitors;

  std::map<std::uint32_t, std::shared_ptr<zoneRuntime>> zones;
  for (auto& [playfield, zone] : partitions) {
    zone->world = rt;
    zone->playfield = playfield;
    zone->identities = world.identities;
    zone->teamService = world.teamService;
    zone->chatService = world.chatService;
    // Moves the partition's state into its zone, so everything read from partitions had to be
    // gathered before this loop.
    zones[playfield] = newZoneRuntime(std::move(zone), shared->zone, rt->missionChannel());
  }

  qv::signal arrived;  // the loaded characters need no arrival
  // Closed before it is handed to the routes, so a join on a loaded character does not wait.
  arrived.close();
  std::map<std::uint32_t, routeRef> routes;
  for (const auto& [id, playfield] : owners) {
    const auto zone = zones.find(playfield);
    if (zone == zones.end()) continue;  // the partition makes a zone for every owner's playfield
    auto route = std::make_shared<worldRoute>();
    route->zone = zone->second;
    route->ready = arrived;
    routes[id] = std::move(route);
  }

  worldServices services = world;
  auto directory =
      std::make_unique<worldDirectory>(*rt, rt->inbox_, std::move(services), environment, std::move(coordinator),
                                       std::move(zones), std::move(routes), std::move(presence), std::move(catalog));
  // Started last, when every table is in the directory. The thread owns the directory and works on
  // the runtime by reference.
  rt->thread_ = std::jthread([d = std::move(directory)] { d->run(); });
  return rt;
}

}  // namespace qv
