/*
 * Drives a request to whichever task owns its key, as a state machine that next() and work()
 * advance in turn. next() takes the steps between messages and reads the replies that have
 * arrived; work() does the database read and the sends to the world's channels. An item key is
 * first turned into its holder, after which it follows the same path as a character, a playfield
 * or nobody. Ownership can change between finding the owner and running the command, so the
 * command checks it again on arrival, and characterChangedZone() sends the road back to its start.
 */
#include "world/owner_road.hpp"

#include "database/item_holder.hpp"
#include "world/state.hpp"

namespace qv {

namespace {

// The command as it travels: it runs only where the key is still owned.
class ownedCommand final : public zoneCommand {
 public:
  ownedCommand(ownerKey k, std::shared_ptr<zoneCommand> c) : key(k), command(std::move(c)) {}
  error execute(server& zone) override {
    if (!ownsKey(zone, key)) return characterChangedZone();
    return command ? command->execute(zone) : error{};
  }
  const ownerKey key;
  const std::shared_ptr<zoneCommand> command;
};

}  // namespace

// Judges by the zone's tables at the moment of the call, so the answer holds only while the zone's
// own task keeps them unchanged.
bool ownsKey(const server& zone, const ownerKey& key) {
  switch (key.what) {
    case ownerKey::kind::character:
      return zone.characters.contains(key.id);
    case ownerKey::kind::item:
      return zone.items.contains(key.id);
    case ownerKey::kind::playfield:
    case ownerKey::kind::nobody:
      return true;
  }
  return false;
}

const error& noOwner() {
  static const error e("no owner");
  return e;
}

ownerRoad::ownerRoad(worldRuntime& world, ownerKey key, ownerAsk ask)
    : world_(world), key_(key), ask_(std::move(ask)) {}

// Each wait gets a new signal, so a late reply to an earlier wait cannot end this one. The
// callback captures a copy of the signal and not the road, which may be gone when the reply comes.
template <typename T>
void ownerRoad::waitFor(const reply<T>& r, state then) {
  state_ = then;
  pending_ = qv::signal();
  const qv::signal ready = pending_;
  r.onReady([ready] { ready.close(); });
}

void ownerRoad::finish(error err, std::shared_ptr<zoneRuntime> zone) {
  answer_.err = std::move(err);
  answer_.zone = std::move(zone);
  state_ = state::done;
}

// The cap counts moves, not retries: with attempts at 3, the first two moves restart the road and
// the third ends it, so at most three attempts are made.
void ownerRoad::moved() {
  ++moves_;
  if (ask_.attempts > 0 && moves_ >= ask_.attempts) {
    answer_.gaveUp = true;
    finish(characterChangedZone());
    return;
  }
  state_ = state::start;
}

// The check uses key_, not place_.holder: for an item, the zone must hold the item itself, since
// it may have left the holder that the database named.
std::shared_ptr<zoneCommand> ownerRoad::attemptCommand() const {
  return std::make_shared<ownedCommand>(key_, ask_.command ? ask_.command(place_) : nullptr);
}

// Once the signal closes, the awaited reply is set, which is why next() dereferences tryGet()
// without a test.
bool ownerRoad::waiting() const {
  switch (state_) {
    case state::awaitLookup:
    case state::awaitArrival:
    case state::awaitMission:
    case state::awaitSnapshot:
    case state::awaitAnswer:
      return !pending_.closed();
    default:
      return false;
  }
}

ownerRoad::step ownerRoad::next() {
  for (;;) {
    if (waiting()) return step::wait;
    switch (state_) {
      case state::start:
        // Every attempt forgets the place found before. Item 500 starts with itself as holder and
        // root, until work() reads the real ones.
        place_ = ownerPlace{key_, key_.what == ownerKey::kind::item ? key_.id : 0};
        derived_ = false;
        switch (key_.what) {
          case ownerKey::kind::character:
            state_ = state::sendLookup;
            break;
          case ownerKey::kind::item:
            state_ = state::readItem;
            break;
          case ownerKey::kind::playfield:
            state_ = state::sendSnapshot;
            break;
          case ownerKey::kind::nobody:
            state_ = state::sendOperation;
            break;
        }
        continue;
      case state::readItem:
      case state::sendLookup:
      case state::sendMission:
      case state::sendSnapshot:
      case state::sendOperation:
        return step::work;
      case state::awaitLookup: {
        const routeRef route = *route_.tryGet();
        if (!route) {
          // An item's holder without a route is a fault, not a missing subject.
          finish(derived_ ? errorf("unknown world character {}", place_.holder.id) : noOwner());
          continue;
        }
        arrival_ = route;
        // A lookup has two waits: first for the route, then for the route's own signal. Its err
        // and zone are read only after the second.
        pending_ = route->ready;
        state_ = state::awaitArrival;
        continue;
      }
      case state::awaitArrival: {
        const routeRef route = std::move(arrival_);
        if (route->err == characterChangedZone()) {
          moved();
        } else if (route->err) {
          finish(route->err);
        } else {
          zone_ = route->zone;
          state_ = state::ask;
        }
        continue;
      }
      case state::awaitMission: {
        const std::vector<acceptedMission> missions = *missions_.tryGet();
        if (missions.empty()) {
          finish(noOwner());
          continue;
        }
        place_.holder = ownerKey::playfield(missions.front().world);
        state_ = state::sendSnapshot;
        continue;
      }
      case state::awaitSnapshot: {
        const worldSnapshot snap = *snapshot_.tryGet();
        const auto zone = snap.zones.find(place_.holder.id);
        // An entry with a null zone counts as no zone. For a playfield key that means no owner;
        // for a place derived from an item it is an error of its own.
        if (zone == snap.zones.end() || !zone->second) {
          finish(derived_ ? errorf("item {} has no owner for playfield {}", key_.id, place_.holder.id) : noOwner());
          continue;
        }
        zone_ = zone->second;
        state_ = state::ask;
        continue;
      }
      case state::ask: {
        if (!ask_.command) {
          finish({}, std::move(zone_));
          continue;
        }
        zoneRequest request{ask_.observe, attemptCommand(), reply<error>()};
        // Keeps a handle on the reply before the request is moved into the mailbox; the answer is
        // read through it.
        answered_ = request.done;
        // The zone's mailbox is unbounded: the send never blocks.
        if (zone_->commands.send(std::move(request))) {
          finish(closedConnection(), std::move(zone_));
          continue;
        }
        waitFor(answered_, state::awaitAnswer);
        continue;
      }
      case state::awaitAnswer: {
        error err = *answered_.tryGet();
        // The ownership check and the command itself can both give this answer. A command that
        // returns it is built and run again, so it must not leave half its work done.
        if (err == characterChangedZone()) {
          moved();
          continue;
        }
        finish(std::move(err), std::move(zone_));
        continue;
      }
      case state::done:
        return step::done;
    }
  }
}

void ownerRoad::work() {
  switch (state_) {
    case state::readItem: {
      if (!ask_.services || !ask_.services->db) {
        finish(error("no world database"));
        return;
      }
      auto holder = itemHolder(*ask_.services->db, key_.id);
      if (!holder) {
        // Only a missing row means that nobody owns the item; other database errors reach the
        // caller unchanged.
        finish(is(holder.error(), noRows()) ? noOwner() : holder.error());
        return;
      }
      place_.root = holder->root;
      derived_ = true;
      // The first nonzero field decides: with entity 7 and mission 3, the road looks up character
      // 7 and ignores the mission.
      if (holder->entity != 0) {
        place_.holder = ownerKey::character(holder->entity);
        state_ = state::sendLookup;
      } else if (holder->mission != 0) {
        mission_ = holder->mission;
        // A placeholder: the playfield is known only when the mission lookup answers, and
        // awaitMission then replaces it.
        place_.holder = ownerKey::playfield(0);
        state_ = state::sendMission;
      } else if (holder->resource != 0) {
        std::uint32_t playfield = 0;
        if (ask_.services->worldResources) {
          const auto resource = ask_.services->worldResources->find(holder->resource);
          if (resource != ask_.services->worldResources->end()) playfield = resource->second.playfield;
        }
        place_.holder = ownerKey::playfield(playfield);
        state_ = state::sendSnapshot;
      } else {
        place_.holder = ownerKey::nobody();
        state_ = state::sendOperation;
      }
      return;
    }
    case state::sendLookup: {
      // The reply of an earlier attempt still holds its old route, so each lookup starts with a
      // new one.
      route_ = {};
      worldLookup request{place_.holder.id, route_};
      const error sent =
          ask_.admission ? world_.admissions.send(std::move(request)) : world_.lookups.send(std::move(request));
      if (sent) {
        finish(closedConnection());
        return;
      }
      waitFor(route_, state::awaitLookup);
      return;
    }
    case state::sendMission: {
      missions_ = {};
      if (world_.missionLookups.send(missionLookup{mission_, 0, 0, missions_})) {
        finish(closedConnection());
        return;
      }
      waitFor(missions_, state::awaitMission);
      return;
    }
    case state::sendSnapshot: {
      snapshot_ = {};
      if (world_.snapshots.send(snapshot_)) {
        finish(closedConnection());
        return;
      }
      waitFor(snapshot_, state::awaitSnapshot);
      return;
    }
    case state::sendOperation: {
      // Nobody holds the subject: the command runs inside a world operation
      // on a temporary zone, so that nothing else changes the subject meanwhile.
      answered_ = {};
      // The operation's callbacks own copies of the command and the reply, so neither depends on
      // the road still existing.
      const reply<error> done = answered_;
      // This command is not wrapped in ownedCommand. If it finds that the item has gained an
      // owner, it can answer characterChangedZone() to make the road read the holder again.
      auto command = ask_.command ? ask_.command(place_) : nullptr;
      worldOperation op{[command](worldCoordinator& services) -> error {
                          if (!command) return {};
                          const std::unique_ptr<server> zone = newZone(services, 0, wallTime{}, 0, wallTime{});
                          return command->execute(*zone);
                        },
                        [done](error err) { done.set(std::move(err)); }};
      if (world_.operations.send(std::move(op))) {
        finish(closedConnection());
        return;
      }
      waitFor(answered_, state::awaitAnswer);
      return;
    }
    default:
      return;
  }
}

// Blocks the thread until the road is done, so it must not run on a task whose own answer the road
// needs: that task would wait for itself.
ownerAnswer reachOwner(ownerRoad& road) {
  for (;;) {
    switch (road.next()) {
      case ownerRoad::step::work:
        road.work();
        break;
      case ownerRoad::step::wait:
        road.pending().wait();
        break;
      case ownerRoad::step::done:
        return road.answer();
    }
  }
}

ownerAnswer reachOwner(worldRuntime& world, ownerKey key, ownerAsk ask) {
  ownerRoad road(world, key, std::move(ask));
  return reachOwner(road);
}

// Suits character and playfield keys; the ask carries no services, which an item key needs. The
// key may move right after the return, so a command sent to the zone must check ownership again.
result<std::shared_ptr<zoneRuntime>> findOwner(worldRuntime& world, ownerKey key, bool admission) {
  ownerAnswer found = reachOwner(world, key, ownerAsk{.admission = admission});
  if (found.err) return fail(std::move(found.err));
  return std::move(found.zone);
}

// Repeats without a pause or a cap. Each attempt must find its owners anew and let go of those it
// held before it answers characterChangedZone().
error untilOwnersStay(const std::function<error()>& attempt) {
  for (;;) {
    error err = attempt();
    if (err != characterChangedZone()) return err;
  }
}

}  // namespace qv
