#pragma once
// The zone task: one thread per playfield or mission instance, owning that
// zone's `server`. Every change to the zone runs on it, either in one of its
// four tick steps or in a `zoneCommand` that another task hands over through
// `commands` and waits for. It also wakes and puts to sleep the NPC
// population, drives the periodic and final checkpoints, publishes its
// players' presence and logs late or long steps.
//
// This folder holds the handle and the requests other tasks send through it;
// the task's loop and tickers are the simulation layer's
// (simulation/zone_loop.*), which runs the rules' steps by name from the
// `zoneSteps` table of simulation/zone_steps.cpp; tests pass fakes.
#include "task/clock.hpp"
#include "task/error.hpp"
#include "task/mailbox.hpp"
#include "task/reply.hpp"
#include "task/signal.hpp"
#include "world/send_channel.hpp"
#include "world/state.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace qv {

struct simulationCheckpoint;  // checkpoints: the record in flight
struct zoneVicinity;

// The one shared error of a zone that no longer (or never did) hold the named
// character: whoever waits on a route asks the world directory again.
const error& characterChangedZone();

// What the world directory knows of a player of another zone.
struct playerPresence {
  std::uint32_t id = 0;
  std::string name;
  std::uint16_t side = 0;  // bits 9 and 10 of the appearance
  bool combat = false;
  bool operator==(const playerPresence&) const = default;
};

// The steps of the zone's subsystems. An empty member does the least its
// contract asks: nothing, and no error (an empty `activatePopulation` marks
// the population loaded, an empty `hibernate` keeps the zone awake).
struct zoneSteps {
  using tick = std::function<void(server&, wallTime)>;
  // A step of the 250 ms step that acts per character, fight or client: it
  // acts only for those of the parts it is given (world/state.hpp).
  using partTick = std::function<void(server&, wallTime, actionSlice)>;
  // sessions
  std::function<error(server&, const std::shared_ptr<worldClient>&, std::uint32_t player)> joinWorldClient;
  std::function<void(server&, const std::shared_ptr<worldClient>&)> leaveWorldClient;
  std::function<error(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t> body)>
      handleWorldMessage;
  // chat: fills the command's chat runtime and delivery
  std::function<error(server&, zoneVicinity&)> prepareVicinity;
  tick advanceZoneCrossings;
  tick advancePlayerMovement;
  // the 250 ms step, in its order: first those that serve the zone as a
  // whole (with the period's first part), then those that act per character
  tick refreshPlayerInterest;
  tick advanceMissions;
  tick advanceCorpseExpiry;
  partTick advanceNPCRespawns;
  partTick advanceNPCs;
  partTick advanceEquipment;
  partTick advanceItemEffects;
  partTick advanceNanos;
  partTick advanceCombat;
  partTick advanceRegeneration;
  // A zone holding at least this many characters runs the 250 ms step in
  // parts spread over the 60 Hz ticks of its period (world/state.hpp,
  // `actionSlice`); it goes back to whole steps below three quarters of it.
  // A small zone's whole step is short, and the parts' own walks would cost
  // more than they spread.
  std::size_t partedActionsFrom = 256;
  // NPCs and navigation
  tick expirePets;
  std::function<void(server&)> stopNavigation;
  // the running nano effects of a waking population's restored NPCs
  std::function<error(server&)> restoreNPCNanos;
  // population and checkpoints
  std::function<error(server&)> activatePopulation;
  std::function<result<bool>(zoneRuntime&, server&, wallTime)> hibernate;
  std::function<void(zoneRuntime&, server&, wallTime)> startCheckpoint;
  std::function<void(zoneRuntime&, server&, error)> finishCheckpoint;
  std::function<error(zoneRuntime&, server&, wallTime)> finalCheckpoint;
};

// Something a zone runs on its own task against its state.
class zoneCommand {
 public:
  virtual ~zoneCommand() = default;
  virtual error execute(server& zone) = 0;
};

// A request for the zone task. `observe` requests only look and never wake a
// sleeping population. `done` has room for the one answer.
struct zoneRequest {
  bool observe = false;
  std::shared_ptr<zoneCommand> command;
  reply<error> done;
};

// What the zone waits on: requests, and wake-ups from its signals and the
// checkpoint answer (which cannot share the mailbox's wait otherwise).
struct zoneWake {};
using zoneEvent = std::variant<zoneRequest, zoneWake>;

class zonePacket;

// A mission message that the directory runs instead of the zone (and an
// expiry, with no packet). `done` answers the zone request, when there is one.
struct missionOperation {
  std::shared_ptr<zoneRuntime> zone;
  std::shared_ptr<zonePacket> packet;
  std::shared_ptr<acceptedMission> expired;
  std::optional<reply<error>> done;
};
using missionOperationChannel = sendChannel<missionOperation>;

class zoneRuntime : public std::enable_shared_from_this<zoneRuntime> {
 public:
  // Use newZoneRuntime.
  zoneRuntime(const qv::clock& c, std::shared_ptr<const zoneSteps> s,
              std::shared_ptr<missionOperationChannel> missions);
  zoneRuntime(const zoneRuntime&) = delete;
  zoneRuntime& operator=(const zoneRuntime&) = delete;
  // Stops the task (with its final checkpoint) if nobody did, and joins it.
  ~zoneRuntime();

  // Read by other tasks.
  // Everything but its connections' game messages: joins, leaves, arrivals,
  // transfers, world operations and the owner road's requests. The zone
  // serves them ahead of the game messages, so a zone that falls behind its
  // players' movements still lets players in and out; but only so many in a
  // row and for a share of its time while game messages wait, so a flood of
  // arrivals cannot stall everyone's movements (simulation/zone_loop.cpp).
  mailbox<zoneEvent> commands;
  qv::signal quiescing;  // closed by the directory: stop ticking for shutdown
  qv::signal quiesced;   // closed by the zone once it has stopped ticking for good
  qv::signal stopping;   // closed by the directory: stop the zone
  qv::signal done;       // closed by the zone task when it has ended
  const std::shared_ptr<const zoneSteps> steps;
  // The world directory's channel for mission messages; absent until the
  // zone belongs to a world directory.
  const std::shared_ptr<missionOperationChannel> missionOperations;
  error stopError;  // the final checkpoint's result; read once `done` is closed

  // Waits for the task to end (once `stopping` is closed) and joins its thread.
  void join();

  // Queues a game message (or vicinity line) of `from`'s connection behind
  // the connection's earlier ones; the closed-connection error once the zone
  // has ended. A leave of that connection runs what is still queued first.
  // The zone serves the connections with something queued in turn, one
  // message each, so a connection's message waits one round of them rather
  // than behind everyone's backlog.
  error postMessage(const worldClient& from, zoneRequest request);
  // How many game messages wait for the zone.
  std::size_t queuedMessages() const;

  // The zone task's own bookkeeping (read and written by it alone).
  wallTime lastOccupied{};
  std::map<std::uint32_t, std::shared_ptr<character>> players;
  std::map<std::uint32_t, playerPresence> presence;
  std::vector<std::uint32_t> presenceDirty;
  std::map<std::uint32_t, std::uint32_t> incomingAttacks;
  std::shared_ptr<simulationCheckpoint> checkpoint;
  std::optional<reply<error>> checkpointDone;

  // When the task's wait ends at the latest: the earliest due tick or part
  // (the task's own; tests read it from a command).
  steadyTime nextTick() const;

 private:
  friend std::shared_ptr<zoneRuntime> newZoneRuntime(std::unique_ptr<server>, zoneSteps,
                                                     std::shared_ptr<missionOperationChannel>);
  struct tickers;
  void run(std::unique_ptr<server> owned);
  void startTickers(server& zone);
  void stopTickers(server& zone);
  bool runDueTicks(server& zone);
  // The next request: from `commands` first, then the game messages, unless
  // commands have had their run while game messages wait; `woken` is set when
  // a wake was taken on the way, `command` when the request is a command.
  std::optional<zoneRequest> nextRequest(bool& woken, bool& command);
  std::optional<zoneRequest> nextMessage();
  std::deque<zoneRequest> takeMessagesOf(const worldClient* from);
  // Handles a request taken by nextRequest and counts its time for its kind.
  void serve(server& zone, zoneRequest request, bool command);
  void handle(server& zone, zoneRequest request);
  void execute(server& zone, zoneRequest request);
  // A connection's leave, with the connection's messages it still has to
  // run first; it waits while a message of the connection is with the
  // directory.
  struct pendingLeave {
    zoneRequest leave;
    std::deque<zoneRequest> rest;
  };
  void continueLeave(server& zone, pendingLeave pending);
  void toDirectory(zoneRequest request, std::shared_ptr<zonePacket> packet);
  void directoryAnswered(server& zone, const worldClient* from);
  void finishWaitingLeaves(server& zone);
  void stop(server& zone);
  void endQuiescing(server& zone);
  void finishCheckpointInFlight(server& zone, error answer);
  void checkpointTick(server& zone, steadyTime due);
  void publish(server& zone);
  wallTime wallAt(steadyTime t) const;
  std::function<void()> waker();

  const qv::clock* clock_;
  std::unique_ptr<tickers> tickers_;
  bool quiescingDone_ = false;  // no longer waiting on `quiescing`
  // The 250 ms step in parts: the period under way (it ends at the action
  // ticker's next tick), how many of its parts ran, and whether it runs in parts.
  bool parted_ = false;
  std::uint32_t partsRun_ = 0;
  bool runActions(server& zone);
  steadyTime partDue(std::uint32_t k) const;  // part k of the period under way
  // Commands taken in a row while game messages waited, and the time
  // commands owe the game messages (positive: the messages are owed time).
  int commandRun_ = 0;
  nanoseconds commandDebt_{0};
  // The messages of each connection that the directory runs and has not
  // answered yet, and the leaves that wait for those answers.
  std::unordered_map<const worldClient*, int> directoryRuns_;
  std::unordered_map<const worldClient*, pendingLeave> waitingLeaves_;
  bool handingOver_ = true;  // false once stopping: the directory gets nothing more
  // The game messages, one queue per connection; `turns_` holds the queues
  // with something in them, in the order they are served (one message, then
  // to the back). A queue a leave emptied stays in `turns_` until its turn
  // comes and is dropped then. A post wakes the task only while it waits on
  // `commands` (`idle_`), so a crowd's messages cost no wake each.
  struct connectionQueue {
    const worldClient* from = nullptr;
    std::deque<zoneRequest> messages;
  };
  mutable std::mutex messagesMu_;
  std::unordered_map<const worldClient*, std::shared_ptr<connectionQueue>> queues_;
  std::deque<std::shared_ptr<connectionQueue>> turns_;
  std::size_t queued_ = 0;
  bool messagesClosed_ = false;
  std::atomic<bool> idle_{false};
  std::jthread thread_;
};

// Whether the zone belongs to a world runtime (the directory knows it).
bool belongsToWorld(const server& zone);

// Hands `command` to the zone and waits for its answer; the closed-connection
// error once the zone has ended.
error sendZoneRequest(zoneRuntime& zone, std::shared_ptr<zoneCommand> command, bool observe);

// The commands of a world connection.
class zoneJoin final : public zoneCommand {
 public:
  zoneJoin(std::shared_ptr<worldClient> c, std::uint32_t p) : client(std::move(c)), player(p) {}
  error execute(server& zone) override;
  std::shared_ptr<worldClient> client;
  std::uint32_t player;
};

class zoneLeave final : public zoneCommand {
 public:
  explicit zoneLeave(std::shared_ptr<worldClient> c) : client(std::move(c)) {}
  error execute(server& zone) override;
  std::shared_ptr<worldClient> client;
  // What the connection read and had not handed over yet (its game messages
  // and vicinity lines): the zone runs it, in order, after the connection's
  // messages still queued and before the leave.
  std::vector<std::shared_ptr<zoneCommand>> first;
};

class zonePacket final : public zoneCommand {
 public:
  zonePacket(std::shared_ptr<worldClient> c, std::vector<std::uint8_t> b) : client(std::move(c)), body(std::move(b)) {}
  error execute(server& zone) override;
  std::shared_ptr<worldClient> client;
  std::vector<std::uint8_t> body;
  // Shared by the messages of one connection that did not wait for each
  // other: set by the first that fails, after which the others are not run.
  std::shared_ptr<std::atomic<bool>> failed;
};

class zoneVicinity final : public zoneCommand {
 public:
  zoneVicinity(std::shared_ptr<worldClient> c, std::uint32_t k, std::string m, std::vector<std::uint8_t> md)
      : client(std::move(c)), kind(k), message(std::move(m)), metadata(std::move(md)) {}
  error execute(server& zone) override;
  std::shared_ptr<worldClient> client;
  std::uint32_t kind;
  std::string message;
  std::vector<std::uint8_t> metadata;
  // Filled on the zone by the chat side; read by the sender after the answer.
  std::shared_ptr<chatRuntime> runtime;
  // Hands the prepared line to the chat task and waits for its answer (the
  // closed-connection error once that task has stopped). Empty: nothing to send.
  std::function<error()> delivery;
};

// Wakes a sleeping population and does nothing else.
class zoneActivatePopulation final : public zoneCommand {
 public:
  error execute(server& zone) override;
};

// What a world connection does to the zone that accepted its join.
error joinWorldClient(zoneRuntime& zone, std::shared_ptr<worldClient> client, std::uint32_t player);
void leaveWorldClient(zoneRuntime& zone, std::shared_ptr<worldClient> client);
void sendVicinity(zoneRuntime& zone, std::shared_ptr<worldClient> client, std::uint32_t kind, std::string text,
                  std::vector<std::uint8_t> metadata);

}  // namespace qv
