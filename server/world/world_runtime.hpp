#pragma once
// The world runtime: the handle through which zones, connections, world
// operations and HTTP handlers reach the world directory task, the one task
// that owns what spans zones (routes, the zone table, presence, the mission
// catalog, the game clock and weather, the queue of world operations and the
// cross-zone messages).
//
// Every request channel of the handle ends in the directory's one inbox, a
// hand-over mailbox: a send completes when the directory has taken the
// request, and fails with the closed-connection error once the directory has
// ended. Every reply a requester passes has room for one value and every
// completion is a signal, so the directory never waits on a requester.
//
// The directory task itself and the start of the runtime are the simulation
// layer's (simulation/world_directory.*). What the world needs from the rules
// (chat, teams, missions, the browser gateway, the player limit) comes in a
// `worldHooks` table filled there (simulation/zone_steps.*); tests pass fakes.
#include "missions/accepted_mission.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "task/mailbox.hpp"
#include "task/reply.hpp"
#include "task/signal.hpp"
#include "world/cross_zone.hpp"
#include "world/game_clock.hpp"
#include "world/mission_catalog.hpp"
#include "world/send_channel.hpp"
#include "world/state.hpp"
#include "world/player_board.hpp"
#include "world/zone_runtime.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qv {

class worldRuntime;

// Which zone task owns a character. Replaced, never edited once `ready` has
// closed; `err` is read only after `ready`.
struct worldRoute {
  std::shared_ptr<zoneRuntime> zone;
  qv::signal ready;  // closed once the character's arrival in `zone` has run
  error err;         // the arrival's result
};
using routeRef = std::shared_ptr<worldRoute>;

// What every world operation works with: the services and the pending
// browser character creations, which only world operations touch.
struct worldCoordinator : worldServices {
  std::map<std::string, box<browserCredentials>> browserCreations;
};

// Work that must not overlap with any other world operation. `run` runs on a
// task of its own; `finish` gets its error on the directory task and must not
// block.
struct worldOperation {
  std::function<error(worldCoordinator&)> run;
  std::function<void(error)> finish;
};

// The chat task's record of one player character; the world builds the
// first six fields when the chat runtime starts, the chat task keeps the rest.
struct chatPerson {
  std::uint32_t id = 0;
  std::string name;
  std::string credential;  // the browser token hash; empty for desktop players
  bool online = false;     // while the character has a world client
  std::uint32_t team = 0;
  std::uint64_t revision = 0;  // the team revision last applied
  // buddy id to the metadata this player stored for it
  std::map<std::uint32_t, std::vector<std::uint8_t>> buddies;
  // system lines waiting for the next chat login, in arrival order
  std::vector<std::string> pending;
};

// The request records of the directory's channels.
struct worldSnapshot {
  std::size_t arrivals = 0;  // arrivals in progress
  std::map<std::uint32_t, std::shared_ptr<zoneRuntime>> zones;
  double seconds = 0;        // the current game seconds
  std::int64_t weather = 0;  // the weather in force; 0 once its end has passed
};
struct worldEnvironmentUpdate {
  std::shared_ptr<const environmentChange> change;
  qv::reply<std::vector<std::shared_ptr<zoneRuntime>>> reply;  // every zone task
};
struct worldLookup {
  std::uint32_t player = 0;
  qv::reply<routeRef> reply;  // none: no route
};
struct playerCreation {
  std::shared_ptr<character> player;  // already stored
  qv::reply<routeRef> reply;
};
struct worldTransfer {
  std::shared_ptr<zoneRuntime> source;
  std::shared_ptr<character> player;     // the character handed over
  std::shared_ptr<zoneCommand> arrival;  // installs it (with its items) in the destination
  qv::reply<error> reply;
};
struct worldOwnership {
  std::uint32_t id = 0;
  std::shared_ptr<zoneRuntime> zone;  // none removes the route
  qv::signal done;
};
struct presenceUpdate {
  std::shared_ptr<zoneRuntime> zone;
  std::vector<playerPresence> players;
  qv::signal done;
};
struct presenceQuery {
  std::uint32_t id = 0;
  qv::reply<playerPresence> reply;
};
struct missionLookup {
  std::uint32_t id = 0;
  std::uint32_t world = 0;
  std::uint32_t exterior = 0;
  qv::reply<std::vector<acceptedMission>> reply;
};
struct missionChange {
  acceptedMission mission;
  bool removed = false;
  qv::signal done;
};
struct missionCreation {
  acceptedMission mission;
  std::unique_ptr<server> state;  // the instance's prepared zone
  qv::reply<error> reply;
};
struct missionParticipantsQuery {
  std::uint32_t world = 0;
  std::vector<std::uint32_t> entities;
  qv::reply<std::vector<std::shared_ptr<zoneRuntime>>> reply;
};

// What the directory's own helper tasks report.
struct directoryReport {
  enum class kind { arrived, quiesced, completed, stopping, retiredStopped };
  kind what;
  error err;  // completed: the operation's result; retiredStopped: the zone's stop error
};

// The directory's inbox carries every request; the index names the channel
// (admissions and lookups share a record).
using directoryEvent = std::variant<qv::reply<worldSnapshot>, worldEnvironmentUpdate, worldOperation, playerCreation,
                                    worldLookup, worldLookup, worldTransfer, worldOwnership, worldMessage,
                                    presenceUpdate, presenceQuery, missionLookup, missionChange, missionCreation,
                                    missionOperation, missionParticipantsQuery, directoryReport, worldDelivery>;
namespace directoryChannels {
enum : std::size_t {
  snapshots,
  environment,
  operations,
  playerCreations,
  admissions,
  lookups,
  transfers,
  ownership,
  messages,
  presence,
  people,
  missionLookups,
  missionChanges,
  missionCreations,
  missionOperations,
  missionParticipants,
  reports,
  deliveries,
};
}  // namespace directoryChannels
using directoryInbox = mailbox<directoryEvent>;

template <std::size_t I>
class directoryChannel final : public sendChannel<std::variant_alternative_t<I, directoryEvent>> {
 public:
  using value_type = std::variant_alternative_t<I, directoryEvent>;
  explicit directoryChannel(std::shared_ptr<directoryInbox> inbox) : inbox_(std::move(inbox)) {}
  error send(value_type value) override {
    return inbox_->send(directoryEvent(std::in_place_index<I>, std::move(value)));
  }

 private:
  std::shared_ptr<directoryInbox> inbox_;
};

// The refusal of a join (and of a browser launch) while the player limit is
// reached; the same words as the web gateway's refusal.
const error& serverFull();

// What a test injects into the world in place of the game's steps. An empty
// member does the least its contract asks, as noted.
struct worldHooks {
  // The steps of every zone task.
  zoneSteps zone;
  // Missions: the run of a retirement operation. Empty: nothing, no error.
  std::function<error(worldRuntime&, worldCoordinator&, const missionOperation&)> retireMission;
  // A new player's publication in its zone (its presence, chat, its items);
  // runs on the zone. Empty: the character only enters the zone's table.
  std::function<void(server&, const std::shared_ptr<character>&)> publishBrowserPlayer;
};

class worldRuntime : public std::enable_shared_from_this<worldRuntime> {
  std::shared_ptr<directoryInbox> inbox_;  // first: the channels send into it

 public:
  // Use newWorldRuntime.
  worldRuntime(const qv::clock& c, std::shared_ptr<const worldHooks> h);
  worldRuntime(const worldRuntime&) = delete;
  worldRuntime& operator=(const worldRuntime&) = delete;
  // Stops the directory if nobody did and joins it. The owner stops it before
  // dropping its handle: zones hold the handle until they have stopped.
  ~worldRuntime();

  std::shared_ptr<browserVisitorList> browserVisitors;
  // The live player list the zones publish (world/player_board.hpp).
  const std::shared_ptr<playerBoard> playerList = std::make_shared<playerBoard>();
  directoryChannel<directoryChannels::snapshots> snapshots{inbox_};
  directoryChannel<directoryChannels::environment> environment{inbox_};
  directoryChannel<directoryChannels::operations> operations{inbox_};
  directoryChannel<directoryChannels::playerCreations> playerCreations{inbox_};
  directoryChannel<directoryChannels::admissions> admissions{inbox_};
  directoryChannel<directoryChannels::lookups> lookups{inbox_};
  directoryChannel<directoryChannels::transfers> transfers{inbox_};
  directoryChannel<directoryChannels::ownership> ownership{inbox_};
  directoryChannel<directoryChannels::messages> messages{inbox_};
  directoryChannel<directoryChannels::presence> presence{inbox_};
  directoryChannel<directoryChannels::people> people{inbox_};
  directoryChannel<directoryChannels::missionLookups> missionLookups{inbox_};
  directoryChannel<directoryChannels::missionChanges> missionChanges{inbox_};
  directoryChannel<directoryChannels::missionCreations> missionCreations{inbox_};
  directoryChannel<directoryChannels::missionOperations> missionOperations{inbox_};
  directoryChannel<directoryChannels::missionParticipants> missionParticipants{inbox_};
  qv::signal stopping;  // closed by the shutdown
  qv::signal done;      // closed once the directory and every zone have stopped
  error stopError;      // the zones' stop errors; read once `done` is closed
  const std::shared_ptr<const worldHooks> hooks;
  const qv::clock& clock;

  // Closes `stopping` and waits for `done`.
  void stop();
  // The mission channel handed to each zone task.
  std::shared_ptr<missionOperationChannel> missionChannel() const;

 private:
  friend result<std::shared_ptr<worldRuntime>> newWorldRuntime(
      server& world, std::map<std::uint32_t, std::unique_ptr<server>> partitions, worldHooks hooks);
  friend class worldDirectory;
  std::jthread thread_;
};

// The zone task that owns `player`, asking on `admissions` (held back while a
// world operation runs) or `lookups`: waits until a running arrival has
// run and asks again when the route says the character moved on. nullptr: no
// route. The closed-connection error once the directory has stopped.
result<std::shared_ptr<zoneRuntime>> lookupRoute(worldRuntime& world, std::uint32_t player, bool admission);

// The zone task that owns a character: "unknown world character N" when no
// route names it.
result<std::shared_ptr<zoneRuntime>> owner(worldRuntime& world, std::uint32_t player);

// The directory's snapshot; the closed-connection error once it has stopped.
result<worldSnapshot> snapshot(worldRuntime& world);

// Runs `run` as a world operation and returns its error; the
// closed-connection error (and `run` never runs) once the directory stopped.
error operate(worldRuntime& world, std::function<error(worldCoordinator&)> run);

// Account and character work that must not overlap with any other: with a
// world runtime, `operate`; before the simulation starts, `run` at once on the
// caller (identity counters made as the runtime makes them), with the
// server's services and pending browser creations, which it keeps afterwards.
error accountOperation(server& s, std::function<error(worldCoordinator&)> run);

// Registers a mission instance's prepared zone with the directory.
error createMission(worldRuntime& world, std::unique_ptr<server> state, const acceptedMission& mission);

// Installs a newly created player in the zone that its creation routed it to.
class zoneNewPlayer final : public zoneCommand {
 public:
  zoneNewPlayer(std::shared_ptr<character> p, std::function<void(server&, const std::shared_ptr<character>&)> publish)
      : player(std::move(p)), publish_(std::move(publish)) {}
  error execute(server& zone) override;
  std::shared_ptr<character> player;

 private:
  std::function<void(server&, const std::shared_ptr<character>&)> publish_;
};

}  // namespace qv
