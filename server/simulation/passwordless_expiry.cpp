#include "simulation/passwordless_expiry.hpp"

#include "database/player_deletion.hpp"
#include "mission_rules/mission_travel.hpp"
#include "mission_rules/mission_world.hpp"
#include "session/player_deletion.hpp"
#include "chat_rules/player_deletion_chat.hpp"
#include "simulation/player_deletion_operation.hpp"
#include "simulation/zone_change.hpp"
#include "task/log.hpp"
#include "world/owner_road.hpp"

#include <algorithm>
#include <deque>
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

// What a failure of the removed characters' own wraps (their mission world's
// return, their team changed meanwhile): one failing alone for it is not
// tried again in the run. Any other failure (the database, a zone, the
// writer) is the whole system's.
const error& ownFailure() {
  static const error e("a failure of the character's own");
  return e;
}

error own(const error& err) { return error::wrapping(err.message(), ownFailure()); }

// What one attempt at a set found.
struct attempt {
  std::set<std::uint32_t> kept;   // may not go now: out of the set
  std::set<std::uint32_t> alone;  // team members of a larger set: each goes alone
  bool again = false;             // ended before the commit: the rest goes again
  bool parked = false;            // the zones were parked for it
  std::size_t removed = 0;
  std::size_t moved = 0;
  nanoseconds stall{};
};

// One park of every zone for `ids`. Whoever may not go any more is found
// once the zones are parked: what the database says now (a password, a
// presence since the cutoff, a team) leaves the set before anything is
// prepared; a zone's client or a presence only a zone knows yet end the
// attempt with nothing changed.
error removeSet(worldRuntime& world, worldCoordinator& coordinator, const passwordlessSelection& selection,
                std::set<std::uint32_t> ids, attempt& out) {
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
  const auto keep = [&](std::uint32_t id) {
    if (ids.erase(id) > 0) out.kept.insert(id);
  };
  out.parked = true;
  if (error err = parkEveryZone(world, change)) return finish(err);

  // Selected on the login port or launched by a browser: its world join is
  // on the way.
  for (const auto& joining : {coordinator.loginAdmissions, coordinator.browserLaunches}) {
    if (!joining) continue;
    for (const std::uint32_t id : joining->admitted()) keep(id);
  }
  if (!coordinator.db) return finish(databaseClosed());
  auto still = expirablePasswordlessPlayers(*coordinator.db, ids, selection.lastPresent, selection.unjoined);
  if (!still) return finish(still.error());
  for (const std::uint32_t id : std::set<std::uint32_t>(ids)) {
    const auto found = still->find(id);
    if (found == still->end()) {
      keep(id);
    } else if (found->second.team != 0 && ids.size() > 1) {
      // Each team member leaves its team in a commit of its own.
      ids.erase(id);
      out.alone.insert(id);
    }
  }
  if (ids.empty()) return finish({});

  auto removal =
      std::make_shared<passwordlessExpiry>(std::vector<std::uint32_t>{}, missionReturns(coordinator.geometry));
  auto plan = std::make_shared<playerDeletion>(ids, removal);
  if (const std::uint32_t team = still->at(*ids.begin()).team; ids.size() == 1 && team != 0) {
    // The departure the console's deletion makes, committed with the removal.
    plan->id = *ids.begin();
    plan->teamID = team;
  }
  if (error err = plan->loadSet(*coordinator.db)) return finish(err);
  // A visitor whose browser is making it a named character right now.
  for (const auto& [id, credential] : plan->credentials) {
    if (coordinator.browserCreations.contains(credential)) {
      out.kept.insert(id);
      out.again = true;
    }
  }
  if (out.again) return finish({});
  removal->ids.assign(plan->players.begin(), plan->players.end());
  if (plan->players.empty()) return finish({});

  // Each zone first looks for a client of the set, or a presence since the
  // cutoff whose store is still on its way: one ends the attempt before
  // anything is applied, and every zone still looks, so that all the busy
  // of the set are found in this one park. A default character that never
  // joined carries the presence of its making, after the cutoff; only a
  // later one is news.
  auto busy = std::make_shared<std::set<std::uint32_t>>();
  auto seen = std::make_shared<std::map<std::uint32_t, std::int64_t>>();
  for (const std::uint32_t id : plan->players) {
    const auto found = still->find(id);
    seen->emplace(id, std::max(selection.lastPresent, found == still->end() ? 0 : found->second.presentAt));
  }
  for (std::size_t i = 0; i < change.size(); ++i) {
    error err = change.prepare(i, [plan, busy, seen](server& zone) -> result<zoneApply> {
      for (const std::uint32_t id : plan->players) {
        if (zone.clients.contains(id)) busy->insert(id);
        const auto found = zone.characters.find(id);
        if (found != zone.characters.end() && found->second && found->second->presentAt > seen->at(id)) {
          busy->insert(id);
        }
      }
      if (!busy->empty()) return zoneApply([] { return error{}; });
      auto part = preparePlayerDeletion(zone, *plan);
      if (!part) return fail(own(part.error()));
      return part;
    });
    if (err) return finish(err);
  }
  if (!busy->empty()) {
    out.kept.insert(busy->begin(), busy->end());
    out.again = true;
    return finish({});
  }

  if (error err = commitDeletionPlan(coordinator, plan)) {
    return finish(is(err, deletionTeamChanged()) ? own(err) : err);
  }
  committed = true;
  out.removed = removal->removed;
  out.moved = removal->moved;

  return finish(forgetOwners(world, plan->actors));
}

// Until the set is removed or empty: those kept leave it; a set that fails
// sends each of its players to go alone, and one failing alone stays.
error removeAll(worldRuntime& world, worldCoordinator& coordinator, const passwordlessSelection& selection,
                passwordlessBatchResult& out) {
  std::set<std::uint32_t> ids(selection.ids.begin(), selection.ids.end());
  while (!ids.empty()) {
    attempt a;
    const error err = untilOwnersStay([&] {
      a = attempt{};
      return removeSet(world, coordinator, selection, ids, a);
    });
    out.stall = std::max(out.stall, a.stall);
    if (a.parked) ++out.parks;
    for (const std::uint32_t id : a.kept) {
      if (ids.erase(id) > 0) out.kept.push_back(id);
    }
    for (const std::uint32_t id : a.alone) {
      if (ids.erase(id) > 0) out.alone.push_back(id);
    }
    if (a.again) continue;
    if (!err) {
      out.removed += a.removed;
      out.moved += a.moved;
      return {};
    }
    if (is(err, closedConnection())) return err;
    if (ids.size() == 1) {
      // A cause of the whole system (the database, the writer) would shut
      // out every id it meets: the pass ends instead, and the id stays.
      if (!is(err, ownFailure())) return err;
      logf("Giving back the id of character {} without a password: {}", *ids.begin(), err);
      out.failed.push_back(*ids.begin());
      return {};
    }
    // One that cannot go must not keep the rest.
    out.alone.insert(out.alone.end(), ids.begin(), ids.end());
    return {};
  }
  return {};
}

}  // namespace

namespace {

// How many parks the model is fitted to.
constexpr std::size_t paceSamples = 8;

double seconds(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

nanoseconds fromSeconds(double s) { return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(s)); }

}  // namespace

passwordlessPace::passwordlessPace(std::size_t largest)
    : largest_(std::max<std::size_t>(1, largest)), batch_(std::max<std::size_t>(1, largest_ / 8)) {}

void passwordlessPace::fit() {
  double n = 0, t = 0;
  for (const sample& s : samples_) n += s.ids, t += s.seconds;
  n /= static_cast<double>(samples_.size());
  t /= static_cast<double>(samples_.size());
  double spread = 0, together = 0;
  for (const sample& s : samples_) {
    spread += (s.ids - n) * (s.ids - n);
    together += (s.ids - n) * (s.seconds - t);
  }
  if (spread > 0 && together > 0) {
    perID_ = together / spread;
    fixed_ = t - perID_ * n;
  }
  // Batches of one size (or parks that did not grow with the batch) tell the
  // two parts apart no more: the fixed part stays as it was, the rest is the
  // ids'. Neither part is ever negative, nor the fixed one past a park.
  double shortest = samples_.front().seconds;
  for (const sample& s : samples_) shortest = std::min(shortest, s.seconds);
  fixed_ = std::clamp(fixed_, 0.0, shortest);
  if (!(spread > 0 && together > 0)) perID_ = std::max(0.0, t - fixed_) / std::max(1.0, n);
}

void passwordlessPace::parked(std::size_t ids, nanoseconds park) {
  last_ = park;
  samples_.push_back({static_cast<double>(std::max<std::size_t>(1, ids)), std::max(0.0, seconds(park))});
  if (samples_.size() > paceSamples) samples_.erase(samples_.begin());
  fit();
  const double goal = std::max(seconds(passwordlessParkTarget), fixed_ * 5 / 4);
  const double room = goal - fixed_;
  double wanted = perID_ > 0 ? room / perID_ : static_cast<double>(largest_);
  wanted = std::min(wanted, 2.0 * static_cast<double>(std::max<std::size_t>(1, ids)));
  batch_ = std::clamp<std::size_t>(wanted >= 1 ? static_cast<std::size_t>(wanted) : 1, 1, largest_);
}

std::size_t passwordlessPace::batch(bool pressure) const {
  if (!pressure || samples_.empty()) return batch_;
  // The rate of a batch of n: n ids a park and the pause after it.
  const double wanted = passwordlessPressureIDsPerHour / 3600.0;
  const auto rate = [&](std::size_t n) {
    const double park = parkOf(static_cast<double>(n));
    const double pause = std::max(seconds(passwordlessParkTarget), park * passwordlessPauseFactor);
    return park + pause > 0 ? static_cast<double>(n) / (park + pause) : wanted;
  };
  std::size_t n = batch_;
  while (n < largest_ && rate(n) < wanted) n = std::min(largest_, n + std::max<std::size_t>(1, n / 8));
  return n;
}

nanoseconds passwordlessPace::pause() const {
  return std::max<nanoseconds>(passwordlessParkTarget, last_ * passwordlessPauseFactor);
}

nanoseconds passwordlessPace::fixed() const { return fromSeconds(fixed_); }

nanoseconds passwordlessPace::perID() const { return fromSeconds(perID_); }

result<passwordlessBatchResult> removePasswordlessPlayers(worldRuntime& world, worldCoordinator& coordinator,
                                                          const passwordlessSelection& selection) {
  passwordlessBatchResult out;
  if (error err = removeAll(world, coordinator, selection, out)) return fail(err);
  return out;
}

result<passwordlessBatchResult> removePasswordlessPlayersOperation(worldRuntime& world,
                                                                   passwordlessSelection selection) {
  auto out = std::make_shared<passwordlessBatchResult>();
  const error err =
      operate(world, [&world, selection = std::move(selection), out](worldCoordinator& coordinator) -> error {
        auto done = removePasswordlessPlayers(world, coordinator, selection);
        if (!done) return done.error();
        *out = std::move(*done);
        return {};
      });
  if (err) return fail(err);
  return *out;
}

namespace {

// Lists and removes batches while `size` asks for more (how many at most)
// and `list` lists someone not kept; `why` ends each batch's log line. Those
// to go alone go first, each in a batch of its own. With `pressure` the
// batches keep the pace's floor.
result<std::size_t> removeListed(worldRuntime& world, std::string_view why, std::int64_t lastPresent, bool unjoined,
                                 bool pressure,
                                 const std::function<result<std::vector<std::uint32_t>>(std::size_t)>& list,
                                 const std::function<result<std::size_t>()>& size, passwordlessRun& run,
                                 const passwordlessWait& wait, bool& first) {
  std::set<std::uint32_t> kept;  // online, being joined, no longer to go: not asked again in this pass
  std::deque<std::uint32_t> alone;
  std::size_t total = 0;
  for (;;) {
    auto wanted = size();
    if (!wanted) return fail(wanted.error());
    if (*wanted == 0) break;
    passwordlessSelection selection{.ids = {}, .lastPresent = lastPresent, .unjoined = unjoined};
    if (!alone.empty()) {
      selection.ids.push_back(alone.front());
      alone.pop_front();
    } else {
      const std::size_t n = std::min(*wanted, run.pace.batch(pressure));
      auto listed = list(n + kept.size() + run.failing.size());
      if (!listed) return fail(listed.error());
      for (const std::uint32_t id : *listed) {
        if (!kept.contains(id) && !run.failing.contains(id) && selection.ids.size() < n) selection.ids.push_back(id);
      }
    }
    if (selection.ids.empty()) break;
    if (wait && !wait(first ? nanoseconds{} : run.pace.pause())) break;
    first = false;
    const std::vector<std::uint32_t> asked = selection.ids;
    auto done = removePasswordlessPlayersOperation(world, std::move(selection));
    if (!done) return fail(done.error());
    run.pace.parked(asked.size(), done->stall);
    kept.insert(done->kept.begin(), done->kept.end());
    run.failing.insert(done->failed.begin(), done->failed.end());
    alone.insert(alone.end(), done->alone.begin(), done->alone.end());
    // Listed but gone already: not listed again in this pass.
    if (done->removed == 0 && done->kept.empty() && done->alone.empty() && done->failed.empty()) {
      kept.insert(asked.begin(), asked.end());
    }
    total += done->removed;
    logf("Gave back the ids of {} characters without a password ({}); zones parked {} ms", done->removed, why,
         std::chrono::duration_cast<std::chrono::milliseconds>(done->stall).count());
    if (done->moved > 0) logf("Moved {} characters out of the mission worlds of expired characters", done->moved);
  }
  return total;
}

}  // namespace

result<passwordlessPassResult> passwordlessPass(worldRuntime& world, database& db, std::int64_t running, bool expire,
                                                const passwordlessRules& rules, passwordlessRun* run,
                                                const passwordlessWait& wait) {
  passwordlessRun own{.pace = passwordlessPace(rules.batch), .failing = {}, .namedShort = false};
  passwordlessRun& carried = run ? *run : own;
  bool first = true;
  passwordlessPassResult out;
  if (expire) {
    const std::int64_t lastPresent = running - rules.lifetime;
    auto expired = removeListed(
        world, "absent 30 days of the world's running time or never joined", lastPresent, true, false,
        [&](std::size_t n) { return absentPasswordlessPlayers(db, lastPresent, n); },
        [&]() -> result<std::size_t> { return rules.batch; }, carried, wait, first);
    if (!expired) return fail(expired.error());
    out.expired = *expired;
  }
  std::int64_t left = 0;
  const std::int64_t lastPresent = running - rules.minimumAbsence;
  auto reclaimed = removeListed(
      world, "free ids under the reserve, the longest absent first", lastPresent, false, true,
      [&](std::size_t n) { return absentPasswordlessPlayers(db, lastPresent, n, false); },
      [&]() -> result<std::size_t> {
        auto free = freePasswordlessIDs(db, rules.idLimit, rules.namedReserve);
        if (!free) return fail(free.error());
        left = *free;
        if (left >= rules.reserve) return std::size_t{0};
        return std::min(rules.batch, static_cast<std::size_t>(rules.reserve - left));
      },
      carried, wait, first);
  if (!reclaimed) return fail(reclaimed.error());
  out.reclaimed = *reclaimed;
  out.underReserve = left < rules.reserve;
  out.free = left;
  auto named = freeNamedIDs(db, rules.idLimit);
  if (!named) return fail(named.error());
  out.freeNamed = *named;
  const bool namedShort = *named < namedIDsLowWater;
  if (namedShort && !carried.namedShort) {
    logf(
        "Free ids for named characters: {}, under {} days at their ceiling of {} an hour; named characters never "
        "give theirs back",
        *named, namedIDWarningDays, namedCharactersPerHour);
  }
  carried.namedShort = namedShort;
  return out;
}

passwordlessMaintenance::passwordlessMaintenance(server& srv, const passwordlessRules& rules)
    : srv_(srv), rules_(rules) {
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

void passwordlessMaintenance::storeRunningTime() {
  stored_ = srv_.clock->now();
  if (error err = srv_.databaseWriter.commit(std::make_shared<worldRunningTimeWrite>(worldRunningSeconds(srv_)))) {
    logf("Storing the world's running time: {}", err);
  }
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
  passwordlessRun carried{.pace = passwordlessPace(rules_.batch), .failing = {}, .namedShort = false};
  const qv::clock& clock = *srv_.clock;
  // Between two batches: the zones run, and a long pass still stores the
  // running time every period.
  const passwordlessWait between = [&](nanoseconds pause) {
    {
      std::unique_lock lock(mu_);
      if (pause > nanoseconds{}) clock.waitUntil(cv_, lock, clock.now() + pause, [this] { return stopping_; });
      if (stopping_) return false;
    }
    if (clock.now() - stored_ >= passwordlessPressurePeriod) storeRunningTime();
    return true;
  };
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    storeRunningTime();
    if (counted) {
      const std::int64_t running = worldRunningSeconds(srv_);
      const bool expire = !lastExpiry || running - *lastExpiry >= expiryPeriod;
      if (expire) lastExpiry = running;
      auto pass = passwordlessPass(*world, *srv_.db, running, expire, rules_, &carried, between);
      if (!pass) {
        logf("Giving back the ids of characters without a password: {}", pass.error());
      } else if (pass->underReserve != short_) {
        short_ = pass->underReserve;
        if (short_) {
          logf(
              "Free ids for characters without a password: {}, under the reserve of {}; none absent long enough "
              "to go",
              pass->free, rules_.reserve);
        }
      }
    }
    lock.lock();
    clock.waitUntil(cv_, lock, clock.now() + passwordlessPressurePeriod, [this] { return stopping_; });
  }
}

}  // namespace qv
