#include "simulation/passwordless_expiry.hpp"

#include "database/player_deletion.hpp"
#include "mission_rules/mission_travel.hpp"
#include "mission_rules/mission_world.hpp"
#include "session/player_deletion.hpp"
#include "simulation/player_deletion_operation.hpp"
#include "simulation/zone_change.hpp"
#include "task/log.hpp"
#include "world/owner_road.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

namespace qv {

namespace {

missionReturnLookup missionReturns(const std::shared_ptr<sceneGeometry>& scenes) {
  return [scenes](std::uint32_t playfield, std::uint32_t entrance) -> result<missionReturnPlace> {
    if (!scenes) return fail(error("the world has no scene geometry"));
    auto place = missionExitPlace(*scenes, playfield, entrance);
    if (!place) return fail(place.error());
    return missionReturnPlace{.playfield = playfield, .position = place->position, .rotation = place->rotation};
  };
}

// What one attempt at a set found.
struct attempt {
  std::set<std::uint32_t> busy;  // online or being joined: the set goes again without them
  std::size_t removed = 0;
  std::size_t moved = 0;
  nanoseconds stall{};
};

// One park of every zone for `ids`. Those found online or being joined only
// once the zones are parked end the attempt with nothing changed and come
// back in `busy`.
error removeSet(worldRuntime& world, worldCoordinator& coordinator, std::set<std::uint32_t> ids, attempt& out) {
  zoneChange change(world.clock);
  bool committed = false;
  const auto finish = [&](error err) {
    std::vector<error> errors{std::move(err)};
    for (error& zoneErr : change.release(committed ? error{} : error("passwordless expiry abandoned"))) {
      errors.push_back(std::move(zoneErr));
    }
    out.stall = change.stall();
    return error::join(std::move(errors));
  };
  if (error err = parkEveryZone(world, change)) return finish(err);

  // Selected on the login port: its world join is on the way.
  if (coordinator.loginAdmissions) {
    for (const std::uint32_t id : coordinator.loginAdmissions->admitted()) {
      if (ids.contains(id)) out.busy.insert(id);
    }
  }
  auto removal =
      std::make_shared<passwordlessExpiry>(std::vector<std::uint32_t>{}, missionReturns(coordinator.geometry));
  auto plan = std::make_shared<playerDeletion>(ids, removal);
  if (!coordinator.db) return finish(databaseClosed());
  if (error err = plan->loadSet(*coordinator.db)) return finish(err);
  // A visitor whose browser is making it a named character right now.
  for (const auto& [id, credential] : plan->credentials) {
    if (coordinator.browserCreations.contains(credential)) out.busy.insert(id);
  }
  if (!out.busy.empty()) return finish({});
  removal->ids.assign(plan->players.begin(), plan->players.end());
  if (plan->players.empty()) return finish({});

  // Each zone first looks for a client of the set: one online ends the
  // attempt before anything is prepared.
  auto online = std::make_shared<std::set<std::uint32_t>>();
  for (std::size_t i = 0; i < change.size(); ++i) {
    error err = change.prepare(i, [plan, online](server& zone) -> result<zoneApply> {
      for (const std::uint32_t id : plan->players) {
        if (zone.clients.contains(id)) online->insert(id);
      }
      if (!online->empty()) return zoneApply([] { return error{}; });
      return preparePlayerDeletion(zone, *plan);
    });
    if (err) return finish(err);
    if (!online->empty()) break;
  }
  if (!online->empty()) {
    out.busy = *online;
    return finish({});
  }

  if (error err = commitDeletionPlan(coordinator, plan)) return finish(err);
  committed = true;
  out.removed = removal->removed;
  out.moved = removal->moved;

  return finish(forgetOwners(world, plan->actors));
}

// Until the set is removed or empty: the busy ones leave it, a set that
// fails goes one by one and those failing alone stay.
error removeAll(worldRuntime& world, worldCoordinator& coordinator, std::set<std::uint32_t> ids,
                passwordlessBatchResult& out) {
  const auto once = [&](const std::set<std::uint32_t>& set, attempt& a) {
    return untilOwnersStay([&] {
      a = attempt{};
      return removeSet(world, coordinator, set, a);
    });
  };
  while (!ids.empty()) {
    attempt a;
    const error err = once(ids, a);
    out.stall = std::max(out.stall, a.stall);
    if (!a.busy.empty()) {
      for (const std::uint32_t id : a.busy) {
        ids.erase(id);
        out.kept.push_back(id);
      }
      continue;
    }
    if (!err) {
      out.removed += a.removed;
      out.moved += a.moved;
      return {};
    }
    if (is(err, closedConnection())) return err;
    if (ids.size() == 1) {
      logf("Giving back the id of character {} without a password: {}", *ids.begin(), err);
      out.kept.push_back(*ids.begin());
      return {};
    }
    // One that cannot go must not keep the rest.
    for (const std::uint32_t id : ids) {
      if (error alone = removeAll(world, coordinator, {id}, out)) return alone;
    }
    return {};
  }
  return {};
}

}  // namespace

result<passwordlessBatchResult> removePasswordlessPlayers(worldRuntime& world, worldCoordinator& coordinator,
                                                          const std::vector<std::uint32_t>& ids) {
  passwordlessBatchResult out;
  if (error err = removeAll(world, coordinator, {ids.begin(), ids.end()}, out)) return fail(err);
  return out;
}

result<passwordlessBatchResult> removePasswordlessPlayersOperation(worldRuntime& world,
                                                                   std::vector<std::uint32_t> ids) {
  auto out = std::make_shared<passwordlessBatchResult>();
  const error err = operate(world, [&world, ids = std::move(ids), out](worldCoordinator& coordinator) -> error {
    auto done = removePasswordlessPlayers(world, coordinator, ids);
    if (!done) return done.error();
    *out = std::move(*done);
    return {};
  });
  if (err) return fail(err);
  return *out;
}

namespace {

// Lists and removes batches while `size` asks for more (how many this
// batch) and `list` lists someone not kept; `why` ends each batch's log line.
result<std::size_t> removeListed(worldRuntime& world, std::string_view why,
                                 const std::function<result<std::vector<std::uint32_t>>(std::size_t)>& list,
                                 const std::function<result<std::size_t>()>& size, const std::function<bool()>& stop) {
  std::set<std::uint32_t> kept;  // online or failing: not asked again in this pass
  std::size_t total = 0;
  while (!stop || !stop()) {
    auto wanted = size();
    if (!wanted) return fail(wanted.error());
    if (*wanted == 0) break;
    auto listed = list(*wanted + kept.size());
    if (!listed) return fail(listed.error());
    std::vector<std::uint32_t> ids;
    for (const std::uint32_t id : *listed) {
      if (!kept.contains(id) && ids.size() < *wanted) ids.push_back(id);
    }
    if (ids.empty()) break;
    auto done = removePasswordlessPlayersOperation(world, ids);
    if (!done) return fail(done.error());
    kept.insert(done->kept.begin(), done->kept.end());
    // Listed but gone already: not listed again in this pass.
    if (done->removed == 0 && done->kept.empty()) kept.insert(ids.begin(), ids.end());
    total += done->removed;
    logf("Gave back the ids of {} characters without a password ({}); zones parked {} ms", done->removed, why,
         std::chrono::duration_cast<std::chrono::milliseconds>(done->stall).count());
    if (done->moved > 0) logf("Moved {} characters out of the mission worlds of expired characters", done->moved);
  }
  return total;
}

}  // namespace

result<passwordlessPassResult> passwordlessPass(worldRuntime& world, database& db, std::int64_t running, bool expire,
                                                const passwordlessRules& rules, const std::function<bool()>& stop) {
  passwordlessPassResult out;
  if (expire) {
    auto expired = removeListed(
        world, "absent 30 days of the world's running time or never joined",
        [&](std::size_t n) { return absentPasswordlessPlayers(db, running - rules.lifetime, n); },
        [&]() -> result<std::size_t> { return rules.batch; }, stop);
    if (!expired) return fail(expired.error());
    out.expired = *expired;
  }
  std::int64_t left = 0;
  auto reclaimed = removeListed(
      world, "free ids under the reserve, the longest absent first",
      [&](std::size_t n) { return absentPasswordlessPlayers(db, running - rules.minimumAbsence, n, false); },
      [&]() -> result<std::size_t> {
        auto free = freePasswordlessIDs(db, rules.idLimit, rules.namedReserve);
        if (!free) return fail(free.error());
        left = *free;
        if (left >= rules.reserve) return std::size_t{0};
        return std::min(rules.batch, static_cast<std::size_t>(rules.reserve - left));
      },
      stop);
  if (!reclaimed) return fail(reclaimed.error());
  out.reclaimed = *reclaimed;
  out.underReserve = left < rules.reserve;
  out.free = left;
  return out;
}

passwordlessMaintenance::passwordlessMaintenance(server& srv) : srv_(srv) {
  thread_ = std::thread([this] { run(); });
}

passwordlessMaintenance::~passwordlessMaintenance() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void passwordlessMaintenance::run() {
  const std::shared_ptr<worldRuntime> world = srv_.world;
  if (!world || !srv_.db) return;
  const bool counted = srv_.runningTime.trusted;
  if (!counted) logLine("No ids of characters without a password are given back in this run");
  constexpr std::int64_t expiryPeriod =
      std::chrono::duration_cast<std::chrono::seconds>(passwordlessExpiryPeriod).count();
  std::optional<std::int64_t> lastExpiry;
  bool short_ = false;  // logged once each time the free ids stay under the reserve
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    const std::int64_t running = worldRunningSeconds(srv_);
    if (error err = srv_.databaseWriter.commit(std::make_shared<worldRunningTimeWrite>(running))) {
      logf("Storing the world's running time: {}", err);
    }
    if (counted) {
      const bool expire = !lastExpiry || running - *lastExpiry >= expiryPeriod;
      if (expire) lastExpiry = running;
      auto pass = passwordlessPass(*world, *srv_.db, running, expire, {}, [this] {
        std::lock_guard stopLock(mu_);
        return stopping_;
      });
      if (!pass) {
        logf("Giving back the ids of characters without a password: {}", pass.error());
      } else if (pass->underReserve != short_) {
        short_ = pass->underReserve;
        if (short_) {
          logf(
              "Free ids for characters without a password: {}, under the reserve of {}; none absent long enough "
              "to go",
              pass->free, passwordlessIDReserve);
        }
      }
    }
    lock.lock();
    cv_.wait_for(lock, passwordlessPressurePeriod, [this] { return stopping_; });
  }
}

}  // namespace qv
