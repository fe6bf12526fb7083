#include "simulation/zone_loop.hpp"

#include "database/identities.hpp"
#include "dispatch/dispatch.hpp"
#include "task/log.hpp"
#include "task/text.hpp"
#include "task/thread.hpp"
#include "world/player_board.hpp"
#include "world/output.hpp"
#include "world/presence.hpp"
#include "world/world_runtime.hpp"

#include <algorithm>
#include <chrono>

namespace qv {

namespace {

using namespace std::chrono_literals;

constexpr nanoseconds slowStep = 100ms;
constexpr nanoseconds actionPeriod = 250ms;
// Requests already queued behind one run under its wakes, up to this many and
// while this much time has not passed since it began.
constexpr int queuedRequestLimit = 32;
constexpr nanoseconds queuedRequestTime = 2ms;
// While game messages wait, commands run ahead of them at most this many in a
// row and for at most three times the messages' time: a flood of arrivals
// slows the movements down, never stops them. Either side's time is
// remembered up to the bound.
constexpr int commandRunLimit = 32;
constexpr nanoseconds commandShareMemory = 50ms;
// Commands may take this many times the messages' time: a join costs far
// more than a movement, and an even share held a crowd's joins back.
constexpr int commandShareRatio = 3;
// A leave that runs many messages of its connection lets the due ticks run
// between them every so many.
constexpr int leaveTickEvery = 32;

const zoneSteps* stepsOf(const server& zone) { return zone.zone ? zone.zone->steps.get() : nullptr; }

// Posted on `commands` once the directory has answered a message of the
// connection: a leave of the connection that waits for it goes on.
class directoryAnswer final : public zoneCommand {
 public:
  explicit directoryAnswer(std::shared_ptr<worldClient> c) : client(std::move(c)) {}
  error execute(server&) override { return {}; }
  std::shared_ptr<worldClient> client;
};

}  // namespace

// One ticker per step; absent while the zone does not tick. Each keeps at most
// one pending tick, due at the time it carries.
struct zoneRuntime::tickers {
  std::optional<ticker> checkpoint, crossings, actions, movement;
  bool running() const { return checkpoint.has_value(); }
};

zoneRuntime::zoneRuntime(const qv::clock& c, std::shared_ptr<const zoneSteps> s,
                         std::shared_ptr<missionOperationChannel> missions)
    : commands(mailbox<zoneEvent>::unbounded, c),
      steps(std::move(s)),
      missionOperations(std::move(missions)),
      clock_(&c),
      tickers_(std::make_unique<tickers>()) {}

zoneRuntime::~zoneRuntime() {
  stopping.close();
  // The task itself may drop the last handle (a refused mission hand-over).
  joinUnlessSelf(thread_);
}

void zoneRuntime::join() {
  done.wait();
  joinUnlessSelf(thread_);
}

std::shared_ptr<zoneRuntime> newZoneRuntime(std::unique_ptr<server> zone, zoneSteps steps,
                                            std::shared_ptr<missionOperationChannel> missions) {
  auto rt = std::make_shared<zoneRuntime>(*zone->clock, std::make_shared<const zoneSteps>(std::move(steps)),
                                          std::move(missions));
  for (const auto& [id, c] : zone->characters) {
    if (c->npc) continue;
    rt->players[id] = c;
    rt->presenceDirty.push_back(id);
  }
  for (const auto& [id, c] : zone->fighting) {
    if (c->fighting != 0 && c->fighting < firstNPCID) ++rt->incomingAttacks[c->fighting];
  }
  zone->zone = rt.get();
  // The destructor joins the thread, so the raw handle outlives it.
  rt->thread_ = std::jthread([raw = rt.get(), owned = std::move(zone)]() mutable { raw->run(std::move(owned)); });
  return rt;
}

// Wakes the task's wait from another thread. It holds the handle weakly: a
// signal or reply may run it after the zone has ended.
std::function<void()> zoneRuntime::waker() {
  return [self = weak_from_this()] {
    if (auto rt = self.lock()) {
      zoneEvent wake = zoneWake{};
      rt->commands.trySend(wake);
    }
  };
}

void zoneRuntime::run(std::unique_ptr<server> owned) {
  server& zone = *owned;
  nameThisThread("zone " + std::to_string(zone.playfield));
  const auto stoppingWake = stopping.onClose(waker());
  const auto quiescingWake = quiescing.onClose(waker());
  if (!zone.populations || zone.populationLoaded) startTickers(zone);
  // Every player of a starting zone is new to the live list: it goes up
  // whole, once, rather than entry by entry.
  const bool players = !presenceDirty.empty();
  publishPresence(*this, zone);
  if (players) publishPlayerList(*this, zone);
  for (;;) {
    if (stopping.closed()) {
      stop(zone);
      break;
    }
    if (!quiescingDone_ && quiescing.closed()) endQuiescing(zone);
    if (checkpointDone && checkpointDone->ready()) {
      finishCheckpointInFlight(zone, *checkpointDone->tryGet());
      continue;
    }
    bool ticked = false;
    {
      // Each client's writer is woken once, after the step, and gets one
      // reference to what the step appended to the zone's batch for it.
      const deferredWakes wakes;
      const fanoutScope batch(zone);
      ticked = runDueTicks(zone);
    }
    bool woken = false;
    bool command = false;
    std::optional<zoneRequest> request = nextRequest(woken, command);
    // A wake means a signal to look at first.
    if (!request && woken) continue;
    if (!request && !ticked) {
      // A game message posted from now on wakes the wait.
      idle_.store(true);
      std::optional<zoneEvent> event;
      if (queuedMessages() == 0) commands.receiveUntil(nextTick(), event);
      idle_.store(false);
      if (event) {
        if (auto* r = std::get_if<zoneRequest>(&*event)) {
          request = std::move(*r);
          command = true;
        }
      }
    }
    if (!request) continue;
    {
      const deferredWakes wakes;
      const fanoutScope batch(zone);
      // Ticks that fell due before the request came run first, so a sender
      // that advanced time sees their effects in the answer.
      runDueTicks(zone);
      serve(zone, std::move(*request), command);
      // Requests already waiting run under the same wakes (a crowd's clients
      // are woken once for several movements, not once for each), unless the
      // loop has something of its own to do first. The bytes and their order
      // per client are the same; only the writers start a little later. The
      // commands go before the game messages within their run and share
      // (nextRequest), so past the budget the joins and leaves still go
      // first, and the movements still move.
      const steadyTime until = clock_->now() + queuedRequestTime;
      for (int n = 1; n < queuedRequestLimit; ++n) {
        if (stopping.closed() || (!quiescingDone_ && quiescing.closed())) break;
        if ((checkpointDone && checkpointDone->ready()) || clock_->now() >= until) break;
        std::optional<zoneRequest> more = nextRequest(woken, command);
        if (!more) break;
        runDueTicks(zone);
        serve(zone, std::move(*more), command);
      }
    }
  }
  stopping.cancelOnClose(stoppingWake);
  quiescing.cancelOnClose(quiescingWake);
  for (auto& e : commands.close()) {
    if (auto* request = std::get_if<zoneRequest>(&e)) request->done.set(closedConnection());
  }
  std::unordered_map<const worldClient*, std::shared_ptr<connectionQueue>> rest;
  {
    std::lock_guard lock(messagesMu_);
    messagesClosed_ = true;
    rest.swap(queues_);
    turns_.clear();
    queued_ = 0;
  }
  for (auto& [from, queue] : rest) {
    for (auto& m : queue->messages) m.done.set(closedConnection());
  }
  if (zone.world && zone.world->playerList) zone.world->playerList->withdraw(this);
  owned.reset();
  done.close();
}

std::optional<zoneRequest> zoneRuntime::nextRequest(bool& woken, bool& command) {
  // While game messages wait, the commands have their run and their share
  // of the time, then a game message goes.
  if (queuedMessages() == 0 || (commandRun_ < commandRunLimit && commandDebt_ <= nanoseconds(0))) {
    while (std::optional<zoneEvent> event = commands.tryReceive()) {
      if (auto* request = std::get_if<zoneRequest>(&*event)) {
        command = true;
        return std::move(*request);
      }
      woken = true;
    }
  }
  command = false;
  return nextMessage();
}

// The connections take turns: one message of the first with something
// queued, which then goes to the back if it has more.
std::optional<zoneRequest> zoneRuntime::nextMessage() {
  std::lock_guard lock(messagesMu_);
  while (!turns_.empty()) {
    std::shared_ptr<connectionQueue> queue = std::move(turns_.front());
    turns_.pop_front();
    // A leave took its messages.
    if (queue->messages.empty()) continue;
    zoneRequest request = std::move(queue->messages.front());
    queue->messages.pop_front();
    --queued_;
    if (queue->messages.empty()) {
      queues_.erase(queue->from);
    } else {
      turns_.push_back(std::move(queue));
    }
    return request;
  }
  return std::nullopt;
}

std::deque<zoneRequest> zoneRuntime::takeMessagesOf(const worldClient* from) {
  std::lock_guard lock(messagesMu_);
  const auto it = queues_.find(from);
  if (it == queues_.end()) return {};
  // Its place in `turns_` is dropped when its turn comes.
  std::deque<zoneRequest> out = std::exchange(it->second->messages, {});
  queued_ -= out.size();
  queues_.erase(it);
  return out;
}

void zoneRuntime::serve(server& zone, zoneRequest request, bool command) {
  const steadyTime start = clock_->now();
  handle(zone, std::move(request));
  const nanoseconds took = clock_->now() - start;
  if (!command) {
    commandRun_ = 0;
    commandDebt_ = std::max(commandDebt_ - took, -commandShareMemory);
  } else if (queuedMessages() != 0) {
    ++commandRun_;
    commandDebt_ = std::min(commandDebt_ + took / commandShareRatio, commandShareMemory);
  }
  // Once no message waits, the commands owe nothing: the share only keeps
  // them from starving messages that wait, and a debt carried past an empty
  // queue would hold joins back behind a crowd's cheap movements.
  if (queuedMessages() == 0) {
    commandRun_ = 0;
    commandDebt_ = std::min(commandDebt_, nanoseconds(0));
  }
}

void zoneRuntime::startTickers(server& zone) {
  if (tickers_->running()) return;
  zone.holdRelays = true;
  const steadyTime now = clock_->now();
  tickers_->checkpoint.emplace(1s, now);
  tickers_->crossings.emplace(100ms, now);
  tickers_->actions.emplace(actionPeriod, now);
  parted_ = false;
  partsRun_ = 0;
  tickers_->movement.emplace(nanoseconds(16'666'666), now);
  lastOccupied = clock_->wallNow();
}

void zoneRuntime::stopTickers(server& zone) {
  // No tick would queue what is held: it goes now, and relays go straight on.
  releaseHeldRelays(zone);
  zone.holdRelays = false;
  *tickers_ = tickers{};
  zone.movementFrames.clear();
}

steadyTime zoneRuntime::nextTick() const {
  steadyTime next = steadyTime::max();
  for (const auto* t : {&tickers_->checkpoint, &tickers_->crossings, &tickers_->actions, &tickers_->movement}) {
    if (*t) next = std::min(next, (*t)->next);
  }
  // In parts the next part falls due before the period's end; the movement
  // ticker's grid does not meet the parts' (it falls a little early), so it
  // cannot stand in for them.
  if (parted_ && tickers_->actions) next = std::min(next, partDue(partsRun_));
  return next;
}

steadyTime zoneRuntime::partDue(std::uint32_t k) const {
  const steadyTime begins = tickers_->actions->next - actionPeriod;
  return begins + actionPeriod * (k + 1) / actionSlice::parts;
}

wallTime zoneRuntime::wallAt(steadyTime t) const {
  return clock_->wallNow() - std::chrono::duration_cast<wallTime::duration>(clock_->now() - t);
}

// Runs each step whose tick is due, once, in a fixed order. A step may stop
// the tickers (hibernation), so each is looked up afresh.
bool zoneRuntime::runDueTicks(server& zone) {
  bool ran = false;
  auto take = [&](std::optional<ticker>& t) -> std::optional<steadyTime> {
    const steadyTime now = clock_->now();
    if (!t || !t->due(now)) return std::nullopt;
    ran = true;
    return t->take(now);
  };
  if (auto due = take(tickers_->checkpoint)) checkpointTick(zone, *due);
  if (auto due = take(tickers_->crossings)) {
    const steadyTime start = clock_->now();
    if (steps->advanceZoneCrossings) steps->advanceZoneCrossings(zone, wallAt(*due));
    reportSimulationTick(*clock_, zone.playfield, "zone crossings", *due, start);
    publish(zone);
  }
  if (runActions(zone)) ran = true;
  if (auto due = take(tickers_->movement)) {
    const steadyTime start = clock_->now();
    if (steps->advancePlayerMovement) steps->advancePlayerMovement(zone, wallAt(*due));
    // The movement relays of the requests since the last tick: one reference per viewer.
    releaseHeldRelays(zone);
    reportSimulationTick(*clock_, zone.playfield, "player movement", *due, start);
  }
  return ran;
}

// The 250 ms step: whole when its period ends, or, in a crowded zone, in
// parts, part k due (k + 1) fifteenths into the period, so that the last one
// falls where the whole step would. Parts due together run as one (all of
// them together are exactly the whole step); the period ends with its last.
bool zoneRuntime::runActions(server& zone) {
  auto& t = tickers_->actions;
  if (!t) return false;
  const steadyTime now = clock_->now();
  constexpr std::uint32_t parts = actionSlice::parts;
  std::uint32_t upTo = partsRun_;
  if (!parted_) {
    if (t->due(now)) upTo = parts;
  } else {
    while (upTo < parts && now >= partDue(upTo)) ++upTo;
  }
  if (upTo == partsRun_) return false;
  const std::uint32_t mask = ((1u << (upTo - partsRun_)) - 1) << partsRun_;
  const steadyTime first = parted_ ? partDue(partsRun_) : t->next;
  const steadyTime last = partDue(upTo - 1);
  const bool ends = upTo == parts;
  partsRun_ = ends ? 0 : upTo;
  if (ends) t->take(now);

  const steadyTime start = clock_->now();
  advanceActionParts(zone, wallAt(last), mask);
  reportSimulationTick(*clock_, zone.playfield, "NPC and actions", first, start);
  publish(zone);
  if (ends) {
    // Where the players now stand, for the live list.
    publishPlayerList(*this, zone);
    // The next period runs in parts while the zone is crowded.
    const std::size_t held = zone.characters.size();
    const std::size_t from = steps->partedActionsFrom;
    parted_ = parted_ ? held * 4 >= from * 3 : held >= from;
  }
  return true;
}

void zoneRuntime::checkpointTick(server& zone, steadyTime due) {
  const steadyTime start = clock_->now();
  const wallTime at = wallAt(due);
  result<bool> slept = steps->hibernate ? steps->hibernate(*this, zone, at) : result<bool>(false);
  if (!slept) logf("Zone {} hibernation: {}", zone.playfield, slept.error());
  if (slept && *slept) {
    stopTickers(zone);
  } else if (!zone.populations || zone.populationLoaded) {
    if (steps->startCheckpoint) steps->startCheckpoint(*this, zone, at);
    if (checkpointDone) checkpointDone->onReady(waker());
  }
  reportSimulationTick(*clock_, zone.playfield, "checkpoint", due, start);
}

void zoneRuntime::finishCheckpointInFlight(server& zone, error answer) {
  if (steps->finishCheckpoint) steps->finishCheckpoint(*this, zone, std::move(answer));
  checkpoint.reset();
  checkpointDone.reset();
}

void zoneRuntime::endQuiescing(server& zone) {
  stopTickers(zone);
  quiesced.close();
  quiescingDone_ = true;
}

void zoneRuntime::publish(server& zone) {
  // A player came, went or changed: the live list shows it at once. Only
  // their entries: the whole list goes up with each 250 ms step, and a walk
  // over every stored player of the zone for each arrival grows with them.
  std::vector<std::uint32_t> changed = presenceDirty;
  publishPresence(*this, zone);
  if (!changed.empty()) publishPlayerChanges(*this, zone, std::move(changed));
}

void zoneRuntime::handle(server& zone, zoneRequest request) {
  if (!request.command) {
    request.done.set({});
    return;
  }
  if (auto* answered = dynamic_cast<directoryAnswer*>(request.command.get())) {
    directoryAnswered(zone, answered->client.get());
    request.done.set({});
    return;
  }
  if (!request.observe && zone.populations && !zone.populationLoaded) {
    error err;
    if (steps->activatePopulation) {
      err = steps->activatePopulation(zone);
    } else {
      zone.populationLoaded = true;
    }
    if (err) {
      request.done.set(err);
      return;
    }
    if (!quiescingDone_ && !quiescing.closed()) startTickers(zone);
    // Timers that ran out while the population slept.
    const wallTime now = clock_->wallNow();
    for (const auto* step : {&steps->expirePets, &steps->advanceCorpseExpiry}) {
      if (*step) (*step)(zone, now);
    }
    if (steps->advanceNPCRespawns) steps->advanceNPCRespawns(zone, now, actionSlice{});
  }
  if (auto* leave = dynamic_cast<zoneLeave*>(request.command.get())) {
    // A connection's messages run before its leave, in the order it sent
    // them: those the zone still holds, then what it had not handed over.
    pendingLeave pending{{}, takeMessagesOf(leave->client.get())};
    for (auto& command : std::exchange(leave->first, {}))
      pending.rest.push_back({false, std::move(command), reply<error>()});
    pending.leave = std::move(request);
    continueLeave(zone, std::move(pending));
    return;
  }
  if (auto packet = std::dynamic_pointer_cast<zonePacket>(request.command);
      missionOperations && packet && runsOnDirectory(packet->body)) {
    toDirectory(std::move(request), std::move(packet));
    return;
  }
  execute(zone, std::move(request));
}

void zoneRuntime::execute(server& zone, zoneRequest request) {
  const bool hadClients = !zone.clients.empty();
  const error err = request.command->execute(zone);
  if (hadClients || !zone.clients.empty()) lastOccupied = clock_->wallNow();
  if (zone.populations && !zone.populationLoaded) stopTickers(zone);
  if (zone.retiredMission && !quiescingDone_) endQuiescing(zone);
  publish(zone);
  // Whoever waits for the answer may send the client something at once (the
  // logout reply): what the message sent it is queued first.
  if (auto* packet = dynamic_cast<zonePacket*>(request.command.get()); packet && packet->client) {
    releaseDue(zone, *packet->client);
  }
  request.done.set(err);
}

// The directory runs the message and answers it. The answer passes through
// here, so that a leave of the connection waits for it: the directory may
// have to find the player in the zone, parking it, after the zone has moved
// on to the leave.
void zoneRuntime::toDirectory(zoneRequest request, std::shared_ptr<zonePacket> packet) {
  const reply<error> answer = request.done;
  if (!handingOver_) {
    answer.set(closedConnection());
    return;
  }
  const reply<error> fromDirectory;
  std::shared_ptr<worldClient> client = packet->client;
  if (error err = missionOperations->send({shared_from_this(), std::move(packet), nullptr, fromDirectory})) {
    answer.set(err);
    return;
  }
  ++directoryRuns_[client.get()];
  // The zone may have ended by the time the directory answers.
  fromDirectory.onReady([fromDirectory, answer, client = std::move(client), self = weak_from_this()] {
    answer.set(fromDirectory.tryGet().value_or(error{}));
    if (auto rt = self.lock()) {
      (void)rt->commands.send(zoneEvent(zoneRequest{true, std::make_shared<directoryAnswer>(client), reply<error>()}));
    }
  });
}

void zoneRuntime::directoryAnswered(server& zone, const worldClient* from) {
  const auto it = directoryRuns_.find(from);
  if (it == directoryRuns_.end() || --it->second > 0) return;
  directoryRuns_.erase(it);
  const auto waiting = waitingLeaves_.find(from);
  if (waiting == waitingLeaves_.end()) return;
  pendingLeave pending = std::move(waiting->second);
  waitingLeaves_.erase(waiting);
  continueLeave(zone, std::move(pending));
}

// Runs what the leaving connection still has to run, then the leave. A
// message with the directory stops it there: the directory's answer takes it
// up again, so the directory still finds the player.
void zoneRuntime::continueLeave(server& zone, pendingLeave pending) {
  const worldClient* from = static_cast<zoneLeave&>(*pending.leave.command).client.get();
  int ran = 0;
  while (!directoryRuns_.contains(from) && !pending.rest.empty()) {
    // A connection may leave thousands behind: the ticks keep their pace.
    if (handingOver_ && ++ran % leaveTickEvery == 0) runDueTicks(zone);
    zoneRequest next = std::move(pending.rest.front());
    pending.rest.pop_front();
    handle(zone, std::move(next));
  }
  if (directoryRuns_.contains(from)) {
    waitingLeaves_.insert_or_assign(from, std::move(pending));
    return;
  }
  execute(zone, std::move(pending.leave));
}

// At the stop no answer is awaited any more: the leaves that wait still run
// (the directory gets nothing more), so their players are stored as left.
void zoneRuntime::finishWaitingLeaves(server& zone) {
  handingOver_ = false;
  directoryRuns_.clear();
  const deferredWakes wakes;
  const fanoutScope batch(zone);
  for (auto& [from, pending] : std::exchange(waitingLeaves_, {})) continueLeave(zone, std::move(pending));
}

void zoneRuntime::stop(server& zone) {
  finishWaitingLeaves(zone);
  if (checkpointDone) finishCheckpointInFlight(zone, checkpointDone->get());
  stopError = steps->finalCheckpoint ? steps->finalCheckpoint(*this, zone, clock_->wallNow()) : error{};
  if (steps->stopNavigation) steps->stopNavigation(zone);
  stopTickers(zone);
}

void reportSimulationTick(const qv::clock& c, std::uint32_t playfield, std::string_view phaseName, steadyTime tick,
                          steadyTime start) {
  const nanoseconds delay = start - tick;
  const nanoseconds elapsed = c.now() - start;
  if (delay < slowStep && elapsed < slowStep) return;
  logf("Slow simulation tick: playfield={} phase={} delay={} elapsed={}", playfield, phaseName,
       formatDuration(std::max(delay, nanoseconds(0))), formatDuration(elapsed));
}

// The 250 ms step, in its order. A test's table may leave a step out.
void advanceActions(server& zone, wallTime now) { advanceActionParts(zone, now, actionSlice::whole); }

void advanceActionParts(server& zone, wallTime now, std::uint32_t parts) {
  const zoneSteps* s = stepsOf(zone);
  if (!s) return;
  const actionSlice part{parts & actionSlice::whole};
  const auto step = [&](const zoneSteps::tick& t) {
    if (t) t(zone, now);
  };
  const auto partStep = [&](const zoneSteps::partTick& t) {
    if (t) t(zone, now, part);
  };
  // What serves the zone as a whole runs with the period's first part, so
  // every character's own steps of the period come after it, as in the
  // whole step.
  if (part.zoneWide()) {
    step(s->refreshPlayerInterest);
    step(s->advanceMissions);
    step(s->advanceCorpseExpiry);
    partStep(s->advanceNPCRespawns);
  }
  partStep(s->advanceNPCs);
  partStep(s->advanceEquipment);
  partStep(s->advanceItemEffects);
  partStep(s->advanceNanos);
  partStep(s->advanceCombat);
  partStep(s->advanceRegeneration);
}

}  // namespace qv
