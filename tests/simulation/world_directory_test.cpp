// The world directory and its runtime handle: routes and arrivals, admissions
// held behind a world operation, refusals, mission expiry, the wind-down and
// the stopped directory. Zones are real zone tasks with empty steps; time is
// a manual clock.
#include "simulation/world_directory.hpp"
#include "simulation/routed_session.hpp"
#include "world/world_runtime.hpp"

#include "world/npc_population.hpp"
#include "world/world_partition.hpp"

#include "../world/runtime_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<character> player(std::uint32_t id, std::uint32_t playfield) {
  auto c = std::make_shared<character>();
  c->id = id;
  c->name = fmt::format("p{}", id);
  c->playfield = playfield;
  return c;
}

acceptedMission mission(std::uint32_t id, std::uint32_t owner, std::uint32_t world, wallTime expires) {
  acceptedMission m;
  m.id = id;
  m.owner = owner;
  m.world = world;
  m.offer.definition.Playfield = 4001;
  m.expiresAt = expires;
  m.layout = {1, 2, 3};
  return m;
}

// A test fills in hooks first, then calls start(), which hands them to the runtime. Hooks and
// operations that must stay unfinished for a while wait on opened; openGate() lets them go.
class WorldDirectoryTest : public ::testing::Test {
 protected:
  WorldDirectoryTest() {
    world.clock = &clock;
    // Zones sleep until a request wakes them, so advancing the clock runs no ticks.
    world.populations = std::make_shared<const npcPopulationTable>();
    world.gameSeconds = 48600;
    world.clockStarted = clock.wallNow();
  }
  ~WorldDirectoryTest() override {
    openGate();  // a test that failed early leaves nothing blocked
    // rt is still empty in a test that does not call start(), such as ConstructionFailures.
    if (rt) rt->stop();
  }

  void start() {
    auto made = newWorldRuntime(world, {}, hooks);
    ASSERT_TRUE(made) << made.error().message();
    rt = *made;
  }

  routeRef create(std::uint32_t id, std::uint32_t playfield) {
    playerCreation c{player(id, playfield), {}};
    // Copies of a reply share one answer. This copy is taken before the send because the request,
    // with its own reply, is moved away there.
    auto answer = c.reply;
    EXPECT_FALSE(rt->playerCreations.send(std::move(c)));
    // Blocks until the directory hands out the route, not until the character has arrived; callers
    // that need the arrival wait on ready.
    return answer.get();
  }

  // The route the directory holds right now; since its inbox is one queue,
  // the answer also means every earlier request has been handled.
  routeRef route(std::uint32_t id) {
    // Unlike owner(), this does not wait for the arrival, so it can be called while a hook holds
    // the zone. With id 0 the answer is ignored and the call serves purely as a barrier.
    worldLookup l{id, {}};
    auto answer = l.reply;
    EXPECT_FALSE(rt->lookups.send(std::move(l)));
    return answer.get();
  }

  // Lets the directory see the clock move: the first answered request may
  // come before the tick, the second comes after it.
  void tick(nanoseconds d) {
    clock.advance(d);
    route(0);
    route(0);
  }

  manualClock clock;
  server world;
  worldHooks hooks;
  std::shared_ptr<worldRuntime> rt;
  void openGate() {
    // A promise throws when it is set twice, and the destructor opens the gate again after tests
    // that have already done so; the exchange lets one call through.
    if (!isOpen.exchange(true)) gate.set_value();
  }

  std::promise<void> gate;
  std::atomic<bool> isOpen{false};
  // Initialised from gate, so it must be declared after it. It is shared because more than one
  // thread may wait on it.
  std::shared_future<void> opened = gate.get_future().share();
};

TEST_F(WorldDirectoryTest, LookupWaitsUntilItsArrivalHasRun) {
  std::atomic<bool> arrived{false};
  hooks.publishBrowserPlayer = [&](server&, const std::shared_ptr<character>&) {
    opened.wait();
    arrived = true;
  };
  start();
  const routeRef r = create(7, 4001);
  ASSERT_TRUE(r);
  // The directory hands out the route at once; its arrival is still running.
  EXPECT_EQ(route(7), r);
  EXPECT_FALSE(r->ready.closed());

  // owner() blocks until the gate opens, so it needs its own thread. The flag is read there,
  // directly after owner() returns; read after found.get() it could have turned true later and
  // would prove nothing about the order.
  auto found = std::async(std::launch::async, [&] {
    auto zone = owner(*rt, 7);
    return std::make_pair(zone, arrived.load());
  });
  openGate();
  const auto [zone, arrivedFirst] = found.get();
  ASSERT_TRUE(zone) << zone.error().message();
  EXPECT_EQ(*zone, r->zone);
  EXPECT_TRUE(arrivedFirst);
  EXPECT_TRUE(r->ready.closed());
}

// The threads of this process now.
int threadCount() {
  // Linux lists the count as "Threads:", a tab and the number. The label is eight characters long,
  // so substr(8) leaves the tab and digits, and stoi skips the tab. Without such a line the result
  // is -1.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Holds the zone, fills its queues in a known order, then opens the gate and compares what ran.
// The held zone makes the outcome a matter of priority and not of timing.
TEST_F(WorldDirectoryTest, ArrivalsAndLeavesRunBeforeTheGameMessagesQueuedAheadOfThemAndHoldNoThread) {
  std::mutex mu;
  std::vector<std::string> ran;  // zone task; read once it has run everything
  const auto record = [&](std::string what) {
    std::lock_guard lock(mu);
    ran.push_back(std::move(what));
  };
  hooks.publishBrowserPlayer = [&](server&, const std::shared_ptr<character>& c) {
    record(fmt::format("arrive {}", c->id));
  };
  hooks.zone.handleWorldMessage = [&](server&, const std::shared_ptr<worldClient>& c, std::span<const std::uint8_t>) {
    record(fmt::format("message {}", c->id));
    return error{};
  };
  hooks.zone.leaveWorldClient = [&](server& zone, const std::shared_ptr<worldClient>& c) {
    zone.clients.erase(c->id);
    record(fmt::format("leave {}", c->id));
  };
  start();
  constexpr std::uint32_t playfield = 4001;
  std::vector<std::shared_ptr<worldClient>> clients;
  for (std::uint32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(create(id, playfield));
    clients.push_back(std::make_shared<worldClient>());
    clients.back()->id = id;
  }
  auto zone = owner(*rt, 1);
  ASSERT_TRUE(zone) << zone.error().message();
  zoneRuntime& z = **zone;
  // The connections are the zone's; then it is held while they queue as
  // many game messages as each may.
  ASSERT_FALSE(sendZoneRequest(z, std::make_shared<zoneFn>([&](server& s) {
                                 // A zone drops messages of connections it does not hold, so the
                                 // clients are registered before any message is posted.
                                 for (const auto& c : clients) s.clients[c->id] = c;
                                 return error{};
                               }),
                               false));
  zoneRequest hold{false, std::make_shared<zoneFn>([this](server&) {
                     opened.wait();
                     return error{};
                   }),
                   reply<error>()};
  // Sent straight to the channel because sendZoneRequest waits for the answer, which this command
  // cannot give until the gate opens.
  ASSERT_FALSE(z.commands.send(std::move(hold)));
  constexpr int each = 64;
  std::vector<reply<error>> answers;
  // Queued as 1, 2, 3, 1, 2, 3 and so on, 192 messages in all, so finding connection 2's messages
  // together later shows that its leave pulled them forward.
  for (int n = 0; n < each; ++n) {
    for (const auto& c : clients) {
      zoneRequest message{false, std::make_shared<zonePacket>(c, std::vector<std::uint8_t>(16)), reply<error>()};
      answers.push_back(message.done);
      ASSERT_FALSE(z.postMessage(*c, std::move(message)));
    }
  }
  record("queued");
  // Arrivals behind them wait for the zone without a thread each.
  const int threads = threadCount();
  std::vector<routeRef> arrivals;
  // create() returns although the zone is held, since the route is handed out before the arrival
  // runs. One thread per waiting arrival would raise the count by 20.
  for (std::uint32_t id = 10; id < 30; ++id) arrivals.push_back(create(id, playfield));
  EXPECT_LE(threadCount(), threads) << "an arrival waiting for its zone holds a thread";
  // Queued after the arrivals, so it runs after them, but connection 2's 64 waiting messages go
  // first so that the leave does not overtake them.
  zoneRequest leave{false, std::make_shared<zoneLeave>(clients[1]), reply<error>()};
  const reply<error> left = leave.done;
  ASSERT_FALSE(z.commands.send(std::move(leave)));
  openGate();
  for (const routeRef& r : arrivals) {
    ASSERT_TRUE(r);
    r->ready.wait();
    EXPECT_FALSE(r->err);
  }
  EXPECT_FALSE(left.get());
  for (const auto& a : answers) EXPECT_FALSE(a.get());

  // The arrivals, then the leaving connection's own messages and its leave,
  // then the others' messages in their order.
  std::vector<std::string> expected{"queued"};
  for (std::uint32_t id = 10; id < 30; ++id) expected.push_back(fmt::format("arrive {}", id));
  for (int n = 0; n < each; ++n) expected.push_back("message 2");
  expected.push_back("leave 2");
  for (int n = 0; n < each; ++n) {
    expected.push_back("message 1");
    expected.push_back("message 3");
  }
  std::lock_guard lock(mu);
  const auto from = std::find(ran.begin(), ran.end(), "queued");
  EXPECT_EQ(std::vector<std::string>(from, ran.end()), expected);
}

TEST_F(WorldDirectoryTest, AdmissionOfAnUnknownCharacter) {
  start();
  routedWorldSession session(rt);
  auto client = std::make_shared<worldClient>();
  // Nothing queued: refused at once.
  EXPECT_EQ(session.joinWorldClient(client, 42).message(), "unknown world character 42");
  EXPECT_EQ(owner(*rt, 42).error().message(), "unknown world character 42");

  // With an operation running, the admission is held until the operation
  // creates the character or finishes.
  for (const bool creates : {true, false}) {
    SCOPED_TRACE(creates ? "the operation creates it" : "the operation creates nothing");
    // The second pass needs another id, because character 42 exists after the first.
    const std::uint32_t id = creates ? 42 : 43;
    routedWorldSession later(rt);
    std::promise<void> release, running;
    auto operation = std::async(std::launch::async, [&] {
      return operate(*rt, [&](worldCoordinator&) -> error {
        running.set_value();
        release.get_future().wait();
        if (creates) {
          playerCreation c{player(id, 4002), {}};
          // Sent as a copy, so c.reply is still usable on the next line. Waiting there works
          // because the directory serves creations while an operation runs.
          if (error err = rt->playerCreations.send(c)) return err;
          c.reply.get()->ready.wait();
        }
        return {};
      });
    });
    running.get_future().wait();
    worldLookup admission{id, {}};
    auto answer = admission.reply;
    ASSERT_FALSE(rt->admissions.send(std::move(admission)));
    // A barrier: without it, ready() could be false simply because the directory had not reached
    // the admission yet.
    route(0);
    EXPECT_FALSE(answer.ready()) << "held while the operation runs";
    // Races with the release below, and either way the result is the same: the join is held until
    // the operation ends, or it is answered at once from what the operation left.
    auto join = std::async(std::launch::async, [&] { return later.joinWorldClient(client, id); });
    release.set_value();
    EXPECT_FALSE(operation.get());
    const routeRef held = answer.get();
    const error joined = join.get();
    if (creates) {
      ASSERT_TRUE(held);
      EXPECT_EQ(held, route(id));
      EXPECT_FALSE(joined) << joined.message();
      EXPECT_EQ(later.zone, held->zone);
    } else {
      EXPECT_FALSE(held);
      EXPECT_EQ(joined.message(), "unknown world character 43");
    }
  }
}

TEST_F(WorldDirectoryTest, OperationsRunOneAtATimeInOrderAndAnErrorIsFollowedByTheNext) {
  start();
  std::atomic<int> running{0};
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto work = [&](int n) {
    return [&, n](worldCoordinator&) -> error {
      // fetch_add returns the count before the increment, so anything but 0 means another
      // operation is still inside.
      EXPECT_EQ(running.fetch_add(1), 0) << "operation " << n << " overlaps another";
      if (n == 0) released.wait();
      {
        std::lock_guard lock(mu);
        order.push_back(n);
      }
      running.fetch_sub(1);
      return n == 1 ? error("operation 1 failed") : error{};
    };
  };
  // The first holds the queue while the others arrive, one after the other.
  auto first = std::async(std::launch::async, [&] { return operate(*rt, work(0)); });
  while (running.load() == 0) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] { return operate(*rt, work(1)); });
  // The directory keeps serving while an operation runs.
  EXPECT_TRUE(snapshot(*rt));
  auto third = std::async(std::launch::async, [&] { return operate(*rt, work(2)); });
  EXPECT_TRUE(snapshot(*rt));
  release.set_value();
  EXPECT_FALSE(first.get());
  EXPECT_EQ(second.get().message(), "operation 1 failed");
  EXPECT_FALSE(third.get());
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 3u);
  // Only the first place is certain. Operations 1 and 2 are sent from threads of their own, so the
  // test does not settle which is queued first.
  EXPECT_EQ(order[0], 0);
}

// No runtime exists here, so accountOperation calls the function directly and gives it a
// coordinator. What the coordinator gathers must end up in the server even when the function
// returns an error.
TEST(AccountOperation, BeforeTheSimulationItRunsOnTheCallerAndKeepsThePendingCreations) {
  server s;
  s.nextItem = 70;
  s.nextNPC = 5;
  const std::thread::id caller = std::this_thread::get_id();
  const error err = accountOperation(s, [&](worldCoordinator& c) -> error {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(c.identities) << "the counters are made as the runtime makes them";
    c.browserCreations["hash"];
    return error("kept");
  });
  EXPECT_EQ(err.message(), "kept");
  EXPECT_TRUE(s.identities);
  EXPECT_TRUE(s.browserCreations.contains("hash"));
  EXPECT_FALSE(s.world);
}

TEST_F(WorldDirectoryTest, RefusalsLeaveTheDirectoryUnchanged) {
  start();
  const routeRef first = create(7, 4001);
  first->ready.wait();
  const routeRef other = create(8, 4002);
  other->ready.wait();
  ASSERT_NE(first->zone, other->zone);

  // A second creation for a routed player.
  const routeRef again = create(7, 4002);
  // A refused creation is answered with a route too: already ready, with the reason in err, and
  // separate from the one the directory keeps.
  EXPECT_TRUE(again->ready.closed());
  EXPECT_EQ(again->err.message(), "player 7 already has a zone owner");
  EXPECT_EQ(route(7), first);

  // A transfer from a zone that does not own the character.
  worldTransfer t{other->zone, player(7, 4002), std::make_shared<zoneActivatePopulation>(), {}};
  auto transferred = t.reply;
  ASSERT_FALSE(rt->transfers.send(std::move(t)));
  EXPECT_EQ(transferred.get().message(), "character 7 transfer has a stale source owner");
  EXPECT_EQ(route(7), first);

  // A second mission for one private world.
  const acceptedMission m = mission(9, 7, 70000, clock.wallNow() + 48h);
  // The same mission is accepted once and refused the second time; each call is given a zone state
  // of its own, as the state is handed over with it.
  EXPECT_FALSE(createMission(*rt, newZone(world, 0, {}, 0, {}), m));
  EXPECT_EQ(createMission(*rt, newZone(world, 0, {}, 0, {}), m).message(), "mission 9 already has a zone owner");
}

TEST_F(WorldDirectoryTest, TransferToANewPlayfieldMakesItsZone) {
  start();
  const routeRef before = create(7, 4001);
  before->ready.wait();
  // The source is the zone that owns player 7 now. No zone for 4005 exists yet, so the directory
  // has to make it before the player can arrive.
  worldTransfer t{before->zone, player(7, 4005), std::make_shared<zoneActivatePopulation>(), {}};
  auto transferred = t.reply;
  ASSERT_FALSE(rt->transfers.send(std::move(t)));
  EXPECT_FALSE(transferred.get());
  auto zone = owner(*rt, 7);
  ASSERT_TRUE(zone) << zone.error().message();
  EXPECT_NE(*zone, before->zone);
}

TEST_F(WorldDirectoryTest, MissionInstanceRoutesItsCharactersAndAnswersLookups) {
  start();
  auto state = newZone(world, 0, {}, 0, {});
  // Placed in the state before the zone is handed over. No creation is sent for this character, so
  // its route has to come from the characters createMission finds in the zone.
  state->characters[1'000'001] = player(1'000'001, 70000);
  ASSERT_FALSE(createMission(*rt, std::move(state), mission(9, 7, 70000, clock.wallNow() + 48h)));
  auto npcZone = owner(*rt, 1'000'001);
  ASSERT_TRUE(npcZone) << npcZone.error().message();

  // A zero leaves that field out of the search: this finds mission 9 by its world alone, and
  // WithoutARetirementAnExpiredMissionStays finds it by id alone.
  missionLookup byWorld{0, 70000, 0, {}};
  auto found = byWorld.reply;
  ASSERT_FALSE(rt->missionLookups.send(std::move(byWorld)));
  const auto missions = found.get();
  ASSERT_EQ(missions.size(), 1u);
  EXPECT_EQ(missions[0].id, 9u);
  EXPECT_EQ(missions[0].layout, (std::vector<std::uint8_t>{1, 2, 3}));

  // Character 555 has no route and adds nothing, so one zone comes back for two ids.
  missionParticipantsQuery q{70000, {1'000'001, 555}, {}};
  auto participants = q.reply;
  ASSERT_FALSE(rt->missionParticipants.send(std::move(q)));
  EXPECT_EQ(participants.get(), std::vector{*npcZone});
}

TEST_F(WorldDirectoryTest, ExpiredMissionIsRetiredOnce) {
  std::mutex mu;
  std::map<std::uint32_t, int> retired;
  std::promise<void> started;
  hooks.retireMission = [&](worldRuntime& w, worldCoordinator&, const missionOperation& op) -> error {
    {
      std::lock_guard g(mu);
      if (++retired[op.expired->id] == 1) started.set_value();
    }
    // Keeps the retirement running across several ticks, during which the expired mission has not
    // yet been reported gone.
    opened.wait();
    missionChange gone{*op.expired, true, {}};
    if (error err = w.missionChanges.send(gone)) return err;
    gone.done.wait();
    return {};
  };
  start();
  create(7, 4001)->ready.wait();
  const wallTime now = clock.wallNow();
  ASSERT_FALSE(createMission(*rt, newZone(world, 0, {}, 0, {}), mission(9, 7, 70000, now + 10s)));
  // Its owner has no route: never retired.
  ASSERT_FALSE(createMission(*rt, newZone(world, 0, {}, 0, {}), mission(10, 99, 70001, now + 10s)));

  // The missions have 10 s: after this tick 5 s have passed and they are not due, after the next
  // 11 s have passed and they are.
  tick(5s);
  tick(6s);
  started.get_future().wait();
  for (int i = 0; i < 3; ++i) tick(1s);  // the tick recurs while the retirement runs
  openGate();
  for (int i = 0; i < 3; ++i) tick(1s);
  std::lock_guard g(mu);
  // Comparing the whole map checks both rules: mission 9 counted once, mission 10 absent.
  EXPECT_EQ(retired, (std::map<std::uint32_t, int>{{9, 1}}));
}

TEST_F(WorldDirectoryTest, WithoutARetirementAnExpiredMissionStays) {
  start();  // no retirement hook
  create(7, 4001)->ready.wait();
  ASSERT_FALSE(createMission(*rt, newZone(world, 0, {}, 0, {}), mission(9, 7, 70000, clock.wallNow() + 10s)));
  tick(11s);
  for (int i = 0; i < 3; ++i) tick(1s);

  missionLookup l{9, 0, 0, {}};
  auto found = l.reply;
  ASSERT_FALSE(rt->missionLookups.send(std::move(l)));
  EXPECT_EQ(found.get().size(), 1u);
}

TEST_F(WorldDirectoryTest, WindDownFinishesTheQueuedOperationBeforeDone) {
  start();
  create(7, 4001)->ready.wait();
  std::promise<void> running;
  auto operation = std::async(std::launch::async, [&] {
    return operate(*rt, [&](worldCoordinator&) -> error {
      running.set_value();
      opened.wait();
      return error("operation result");
    });
  });
  running.get_future().wait();
  // Closing stopping only asks for the end; done closes when the end is reached. In between lies
  // the operation held at the gate.
  rt->stopping.close();
  // Still serving, and a zone made now is stopped with the others.
  EXPECT_TRUE(route(7));
  const routeRef late = create(8, 4009);
  late->ready.wait();
  EXPECT_FALSE(late->err) << late->err.message();
  EXPECT_FALSE(rt->done.closed());
  openGate();
  EXPECT_EQ(operation.get().message(), "operation result");
  rt->done.wait();
  // The zone was made after the request to stop, so this shows it was not left out when the zones
  // were ended.
  EXPECT_TRUE(late->zone->done.closed());
  EXPECT_FALSE(rt->stopError);
}

TEST_F(WorldDirectoryTest, StoppedDirectoryAnswersClosedConnection) {
  start();
  create(7, 4001)->ready.wait();
  // The destructor calls stop() again, so stop() has to accept a second call.
  rt->stop();
  EXPECT_EQ(owner(*rt, 7).error(), closedConnection());
  EXPECT_EQ(operate(*rt, [](worldCoordinator&) { return error{}; }), closedConnection());
  routedWorldSession session(rt);
  EXPECT_EQ(session.joinWorldClient(std::make_shared<worldClient>(), 7), closedConnection());
}

TEST_F(WorldDirectoryTest, ConstructionFailures) {
  struct testCase {
    const char* name;
    std::function<void(server& world, worldPartition& parts)> setup;
    const char* want;
  };
  const testCase cases[] = {
      {"character in another playfield's partition",
       [](server&, worldPartition& parts) { parts[1]->characters[5] = player(5, 2); },
       "character 5 belongs to playfield 2, not 1"},
      {"NPC owned by another playfield",
       [](server& w, worldPartition& parts) {
         w.populations = std::make_shared<const npcPopulationTable>();
         // The owner table says playfield 2 while partition 1 holds the NPC; the two must agree.
         w.npcOwners[1'000'005] = 2;
         auto npc = player(1'000'005, 1);
         npc->npc = true;
         parts[1]->characters[npc->id] = npc;
       },
       "character 1000005 has multiple zone owners"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server w;
    w.clock = &clock;
    worldPartition parts;
    parts[1] = newZone(w, 0, {}, 0, {});
    parts[2] = newZone(w, 0, {}, 0, {});
    c.setup(w, parts);
    auto made = newWorldRuntime(w, std::move(parts), hooks);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.want);
  }
}

}  // namespace
}  // namespace qv
