// Cross-zone entity messages: one entity's messages run one at a time in
// order, a message follows an entity that moved on the way, a message for an
// unknown entity is dropped, and a failing command is logged without holding
// up the next one. The directory is stopped to know that every queued
// message has been handled: it winds down only once none is left.
#include "world/cross_zone.hpp"

#include "runtime_fixture.hpp"

#include <future>
#include <mutex>
#include <thread>

namespace qv {
namespace {

class CrossZoneTest : public worldRuntimeTest {
 protected:
  // A command that notes where it ran and answers `result`.
  std::shared_ptr<zoneCommand> noting(std::string name, error result = {}, std::function<void()> then = {}) {
    return std::make_shared<zoneFn>([this, name, result, then](server& z) {
      {
        std::lock_guard g(mu);
        ran.push_back(fmt::format("{} in {}", name, z.playfield));
      }
      if (then) then();
      return result;
    });
  }
  std::vector<std::string> taken() {
    std::lock_guard g(mu);
    return ran;
  }
  std::vector<std::string> crossZoneLines(const logCapture& log) {
    std::vector<std::string> out;
    for (auto& line : log.lines()) {
      if (line.starts_with("Cross-zone message")) out.push_back(line);
    }
    return out;
  }

  std::mutex mu;
  std::vector<std::string> ran;
};

TEST_F(CrossZoneTest, MessagesForOneEntityRunOneAtATimeInOrder) {
  add(7, 1);
  start();
  const auto zone = zoneOf(7);
  std::promise<void> firstRunning, release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_FALSE(sendWorldMessage(*rt, 7, noting("first", {}, [&] {
    firstRunning.set_value();
    released.wait();
  })));
  ASSERT_FALSE(sendWorldMessage(*rt, 7, noting("second")));
  firstRunning.get_future().wait();
  // Both are queued; the second has not been handed to the zone while the
  // first runs there.
  (void)owner(*rt, 0);
  EXPECT_EQ(zone->commands.size(), 0u);
  release.set_value();
  rt->stop();
  EXPECT_EQ(taken(), (std::vector<std::string>{"first in 1", "second in 1"}));
}

TEST_F(CrossZoneTest, MessageForAnEntityThatMovedRunsInItsNewZone) {
  add(7, 1);
  add(8, 2);
  start();
  const auto from = zoneOf(7);
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  // Holds zone 1 until released, then hands character 7 over to playfield 2.
  auto held = std::async(std::launch::async, [&] {
    return run(*from, [&](server& z) -> error {
      holding.set_value();
      released.wait();
      auto c = z.characters.at(7);
      z.characters.erase(7);
      c->playfield = 2;
      auto arrival = std::make_shared<zoneFn>([c](server& to) {
        to.characters[c->id] = c;
        return error{};
      });
      worldTransfer t{z.zone->shared_from_this(), c, arrival, {}};
      const auto answer = t.reply;
      if (error err = z.world->transfers.send(std::move(t))) return err;
      return answer.get();
    });
  });
  holding.get_future().wait();
  ASSERT_FALSE(sendWorldMessage(*rt, 7, noting("message")));
  // The delivery found zone 1 and waits behind the held command there.
  while (from->commands.size() == 0) std::this_thread::yield();
  release.set_value();
  EXPECT_FALSE(held.get());
  rt->stop();
  EXPECT_EQ(taken(), std::vector<std::string>{"message in 2"});
}

TEST_F(CrossZoneTest, UnknownEntitiesAndFailuresDoNotHoldUpOtherMessages) {
  add(7, 1);
  start();
  logCapture log("cross_zone_test");
  ASSERT_FALSE(sendWorldMessage(*rt, 99, noting("for nobody")));
  ASSERT_FALSE(sendWorldMessage(*rt, 7, noting("failing", error("no such team"))));
  ASSERT_FALSE(sendWorldMessage(*rt, 7, noting("later")));
  rt->stop();
  EXPECT_EQ(taken(), (std::vector<std::string>{"failing in 1", "later in 1"}));
  // The dropped message leaves no line; the failure exactly one.
  EXPECT_EQ(crossZoneLines(log), std::vector<std::string>{"Cross-zone message for 7: no such team"});
  // A stopped directory refuses new messages.
  EXPECT_EQ(sendWorldMessage(*rt, 7, noting("too late")), closedConnection());
}

}  // namespace
}  // namespace qv
