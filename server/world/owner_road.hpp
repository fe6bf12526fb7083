#pragma once
// One road from a request to the task that owns its subject. A request names
// its subject by an owner key (a character, an item, a playfield, nobody);
// the road finds the task that owns it (a zone, or for nobody a world
// operation), asks it, and starts again when the answer says ownership moved
// on the way (characterChangedZone()). Every caller that asks an owner uses
// it: cross-zone messages, world sessions, account changes, the console's
// player and item routes.
//
// The road is a small state machine so that one loop serves both kinds of
// callers: a task thread drives it with reachOwner (blocking), a network
// coroutine with its awaiting driver (web/owner_http.*). Each step is either
// work that may block (a hand-over to the world directory, a database read)
// or a wait for a signal.
#include "task/error.hpp"
#include "task/reply.hpp"
#include "task/signal.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_runtime.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qv {

// What a request is about.
struct ownerKey {
  enum class kind : std::uint8_t { nobody, character, item, playfield };
  kind what = kind::nobody;
  std::uint32_t id = 0;

  static ownerKey nobody() { return {}; }
  static ownerKey character(std::uint32_t id) { return {kind::character, id}; }
  static ownerKey item(std::uint32_t id) { return {kind::item, id}; }
  static ownerKey playfield(std::uint32_t id) { return {kind::playfield, id}; }
  bool operator==(const ownerKey&) const = default;
};

// Where the road found a key's owner for one attempt: the key it asked
// (an item's holder: its character, its playfield, or nobody) and, for an
// item, the item at the root of its container.
struct ownerPlace {
  ownerKey holder;
  std::uint32_t root = 0;
};

// Whether `zone` owns `key` now; a playfield's zone and nobody always do.
bool ownsKey(const server& zone, const ownerKey& key);

// The answer of a road whose key nobody owns (no route names the character,
// no such item, no such mission); compare with `is`.
const error& noOwner();

// What the road asks, and how.
struct ownerAsk {
  // The command of one attempt, made fresh for each (the zone that refused
  // the last one may still hold it). Runs only where the key is owned: the
  // road answers characterChangedZone() for it elsewhere. For nobody it runs
  // in a world operation on a temporary zone. Empty: the road only finds the
  // owner.
  std::function<std::shared_ptr<zoneCommand>(const ownerPlace&)> command = {};
  // Looks characters up on the admissions channel (held back while a world
  // operation runs) rather than the lookups channel.
  bool admission = false;
  // Asks without waking a sleeping NPC population (a GET that only reads).
  bool observe = false;
  // How many times ownership may move before the road gives up; 0: no cap.
  int attempts = 0;
  // Where an item key is looked up: the database and the world resources.
  const worldServices* services = nullptr;
};

// How a road ended.
struct ownerAnswer {
  error err;                          // the command's answer, or why no owner answered
  std::shared_ptr<zoneRuntime> zone;  // the zone that answered or was found; null otherwise
  bool gaveUp = false;                // the cap was reached (err is characterChangedZone())
};

class ownerRoad {
 public:
  ownerRoad(worldRuntime& world, ownerKey key, ownerAsk ask);

  enum class step { work, wait, done };
  // What the driver does next: `work` calls work() (it may block), `wait`
  // waits until pending() closes, `done` reads answer().
  step next();
  void work();
  qv::signal pending() const { return pending_; }
  const ownerAnswer& answer() const { return answer_; }
  // How many times ownership moved on the way.
  int moves() const { return moves_; }

 private:
  enum class state {
    start,
    readItem,
    sendLookup,
    awaitLookup,
    awaitArrival,
    sendMission,
    awaitMission,
    sendSnapshot,
    awaitSnapshot,
    ask,
    sendOperation,
    awaitAnswer,
    done,
  };
  // Moves to `then` once `r` is answered.
  template <typename T>
  void waitFor(const reply<T>& r, state then);
  bool waiting() const;
  void finish(error err, std::shared_ptr<zoneRuntime> zone = nullptr);
  // Ownership moved: start again, or give up at the cap.
  void moved();
  std::shared_ptr<zoneCommand> attemptCommand() const;

  worldRuntime& world_;
  const ownerKey key_;
  const ownerAsk ask_;
  state state_ = state::start;
  ownerPlace place_;
  int moves_ = 0;
  bool derived_ = false;       // the character or playfield came from an item's holder
  std::uint32_t mission_ = 0;  // the mission whose floor holds the item
  qv::signal pending_;
  reply<routeRef> route_;
  routeRef arrival_;
  reply<std::vector<acceptedMission>> missions_;
  reply<worldSnapshot> snapshot_;
  reply<error> answered_;
  std::shared_ptr<zoneRuntime> zone_;
  ownerAnswer answer_;
};

// Drives a road on the calling thread, blocking at each step.
ownerAnswer reachOwner(ownerRoad& road);
ownerAnswer reachOwner(worldRuntime& world, ownerKey key, ownerAsk ask);

// The zone that owns `key` (no command is sent): noOwner() when nobody does.
result<std::shared_ptr<zoneRuntime>> findOwner(worldRuntime& world, ownerKey key, bool admission = false);

// The one rule for work that holds several owners at once (an account change
// holds the zone of every character it touches): `attempt` finds them with
// findOwner and asks them; it runs again while it answers that ownership
// moved.
error untilOwnersStay(const std::function<error()>& attempt);

}  // namespace qv
