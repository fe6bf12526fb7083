// A change across zones: the parked zones run nothing else until the one
// decision, prepare one after another on their own tasks, apply only a
// committed change, finish a checkpoint in flight before parking, and a zone
// that cannot be parked is not kept.
#include "simulation/zone_change.hpp"
#include "simulation/zone_loop.hpp"

#include "../world/runtime_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

class ZoneChangeTest : public worldRuntimeTest {
 protected:
  void record(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    // Empties the list as it is read, so each row of a test starts from nothing.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(ZoneChangeTest, ParkedZonesWaitForTheOneDecisionAndApplyOnlyACommittedChange) {
  // Each character's id is its playfield times ten, which lets a prepare step find its own zone's
  // character: 40010 lives in 4001.
  for (const std::uint32_t pf : {4001u, 4002u, 4003u}) add(pf * 10, pf)->health = 100;
  start();
  const std::vector<std::shared_ptr<zoneRuntime>> zones{zoneOf(40010), zoneOf(40020), zoneOf(40030)};
  struct row {
    const char* name;
    std::size_t failing;  // the zone whose preparation fails; 3: none
    bool commit;
  };
  for (const row& r : {row{"committed", 3, true}, row{"refused by the database", 3, false},
                       row{"the second zone fails to prepare", 1, false}}) {
    SCOPED_TRACE(r.name);
    std::atomic<bool> otherRan{false};
    std::future<error> other;
    std::vector<error> answers;
    const error err = operate(*rt, [&](worldCoordinator&) -> error {
      zoneChange change;
      for (const auto& z : zones) {
        if (error e = change.park(z)) return e;
      }
      // A request that reaches a parked zone waits for the decision.
      other = std::async(std::launch::async, [&] {
        // Sent from another thread because run() waits for the answer, and this zone gives none
        // until release(). Waiting for it inside the operation would block both.
        return run(*zones[0], [&](server&) {
          otherRan = true;
          return error{};
        });
      });
      error failed;
      // Preparation stops at the first failure. With failing = 1, zones 4001 and 4002 are asked
      // and 4003 is not, yet all three are parked and must be released.
      for (std::size_t i = 0; i < change.size() && !failed; ++i) {
        failed = change.prepare(i, [&, i](server& z) -> result<zoneApply> {
          EXPECT_EQ(z.playfield, 4001 + i) << "prepared on its own zone task";
          record(fmt::format("prepare {}", z.playfield));
          if (i == r.failing) return fail(errorf("zone {} cannot", z.playfield));
          auto c = z.characters.at(z.playfield * 10);
          const int health = c->health - 40;  // worked out on the side, applied later
          // Prepare only returns this step; the write happens when the change is committed. Health
          // 100 becomes 60 then, and stays 100 if the change is refused.
          return zoneApply([&, c, health, pf = z.playfield] {
            c->health = health;
            record(fmt::format("apply {}", pf));
            return error{};
          });
        });
      }
      EXPECT_FALSE(otherRan.load());
      // An empty error commits; any other makes the zones drop their apply steps. The database's
      // refusal is made up here and goes to release() only, since the operation returns failed.
      const error decision = failed ? failed : (r.commit ? error{} : error("batch refused"));
      answers = change.release(decision);
      return failed;
    });
    EXPECT_FALSE(other.get());
    EXPECT_TRUE(otherRan.load());
    EXPECT_EQ(answers, std::vector<error>(3)) << "the plain participant answers none unless an apply failed";
    std::vector<std::string> expected;
    // For failing = 1 the bound gives the lines of zones 4001 and 4002; for 3 it gives all three.
    for (std::size_t i = 0; i < 3 && i <= r.failing; ++i) expected.push_back(fmt::format("prepare {}", 4001 + i));
    if (r.failing == 1) {
      EXPECT_EQ(err.message(), "zone 4002 cannot");
    }
    auto got = take();
    if (r.commit) {
      // Apply steps run in every zone at once: their order is free.
      std::sort(got.begin() + 3, got.end());
      for (std::uint32_t pf : {4001u, 4002u, 4003u}) expected.push_back(fmt::format("apply {}", pf));
    }
    EXPECT_EQ(got, expected);
    for (std::size_t i = 0; i < 3; ++i) {
      int health = 0;
      ASSERT_FALSE(run(*zones[i], [&, i](server& z) {
        health = z.characters.at((4001 + static_cast<std::uint32_t>(i)) * 10)->health;
        return error{};
      }));
      EXPECT_EQ(health, r.commit ? 60 : 100);
      if (r.commit) {
        // The rows share the zones, so a committed row puts health back to 100 for the next one.
        ASSERT_FALSE(run(*zones[i], [&, i](server& z) {
          z.characters.at((4001 + static_cast<std::uint32_t>(i)) * 10)->health = 100;
          return error{};
        }));
      }
    }
  }
}

TEST_F(ZoneChangeTest, AnApplyErrorIsTheZonesAnswer) {
  add(40010, 4001);
  add(40020, 4002);
  start();
  std::vector<error> answers;
  ASSERT_FALSE(operate(*rt, [&](worldCoordinator&) -> error {
    zoneChange change;
    EXPECT_FALSE(change.park(zoneOf(40010)));
    EXPECT_FALSE(change.park(zoneOf(40020)));
    for (std::size_t i = 0; i < 2; ++i) {
      // Both preparations succeed; the second zone fails only while applying, after the decision.
      // The failure lands in its own place in the answers and leaves the first zone's answer
      // empty.
      EXPECT_FALSE(change.prepare(i, [i](server&) -> result<zoneApply> {
        return zoneApply([i] { return i == 1 ? error("transfer failed") : error{}; });
      }));
    }
    answers = change.release({});
    EXPECT_GT(change.stall(), nanoseconds(0));
    return {};
  }));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[0]);
  EXPECT_EQ(answers[1].message(), "transfer failed");
}

TEST_F(ZoneChangeTest, ACheckpointInFlightFinishesBeforeTheZoneIsParked) {
  reply<error> checkpoint;
  signal started;
  hooks.zone.startCheckpoint = [&](zoneRuntime& z, server&, wallTime) {
    // One checkpoint at a time, and here just the first: once started is closed, later ticks begin
    // no other that nobody would answer.
    if (z.checkpointDone || started.closed()) return;
    // The reply has no answer yet, so to the zone the write is still in progress until the test
    // sets it.
    z.checkpointDone = checkpoint;
    started.close();
  };
  hooks.zone.finishCheckpoint = [&](zoneRuntime&, server&, error) { record("checkpoint finished"); };
  add(40010, 4001);
  start();
  auto zone = zoneOf(40010);
  // The zone's tickers start on its task: once it answers, they count from now.
  ASSERT_FALSE(run(*zone, [](server&) { return error{}; }));
  clock.advance(1s);
  started.wait();
  std::promise<void> parked;
  auto op = std::async(std::launch::async, [&] {
    return operate(*rt, [&](worldCoordinator&) -> error {
      zoneChange change;
      if (error e = change.park(zone)) return e;
      record("parked");
      parked.set_value();
      change.release(error("nothing to do"));
      return {};
    });
  });
  // The zone is busy with the parking command, which waits for the write.
  auto parkedFuture = parked.get_future();
  // Waits in real time, as the manual clock does not move here. A timeout is the expected result:
  // parking must not be over while the checkpoint is unanswered.
  EXPECT_EQ(parkedFuture.wait_for(50ms), std::future_status::timeout);
  checkpoint.set({});
  parkedFuture.wait();
  EXPECT_FALSE(op.get());
  EXPECT_EQ(take(), (std::vector<std::string>{"checkpoint finished", "parked"}));
}

// A command of its own that ends without taking part (a handler that refused).
class refusingCommand final : public zoneCommand {
 public:
  error execute(server&) override { return error("not at the booth"); }
};

TEST_F(ZoneChangeTest, AZoneThatCannotBeParkedIsNotKept) {
  add(40010, 4001);
  start();
  auto zone = zoneOf(40010);
  auto ended = newZoneRuntime(newZone(world, world.gameSeconds, world.clockStarted, 0, {}), zoneSteps{});
  // Ended before the change sees it, so parking it has to answer with the closed connection error
  // instead of waiting.
  ended->stopping.close();
  ended->done.wait();

  zoneChange change;
  EXPECT_EQ(change.park(ended), closedConnection());
  EXPECT_EQ(change.park(zone, std::make_shared<zoneParticipant>(), std::make_shared<refusingCommand>(), true).message(),
            "not at the booth");
  // Neither attempt may leave an entry, because prepare() and the answers go by a zone's place in
  // the change.
  EXPECT_EQ(change.size(), 0u);
  EXPECT_FALSE(change.parked(*zone));
  // The same zone parks now, which shows the refused attempt did not leave it held.
  EXPECT_FALSE(change.park(zone));
  EXPECT_TRUE(change.parked(*zone));
  EXPECT_EQ(change.release({}), std::vector<error>(1));
}

}  // namespace
}  // namespace qv
