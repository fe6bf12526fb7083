// Console requests about a live player run inside the zone that holds the
// player: the buffered response, routing, sleeping zones, a character that
// moves on, and a character that the directory and the zones never agree on;
// and the player list read from every zone.
#include "web/owner_http.hpp"

#include "web/admin_players.hpp"
#include "web/routes.hpp"
#include "world/npc_population.hpp"

#include "../world/runtime_fixture.hpp"
#include "serve.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qv {
namespace {

using testing::makeRequest;

TEST(PageResponse, SendCopiesHeadersTheFirstStatusAndTheBody) {
  struct sendCase {
    std::string name;
    std::function<void(pageResponse&)> handle;
    int status;
    std::string body;
  };
  const std::vector<sendCase> cases = {
      {"headers only",
       [](pageResponse& r) {
         r.headers["X-Only"] = {"a", "b"};
       },
       200, ""},
      {"the first status wins",
       [](pageResponse& r) {
         r.writeHeader(303);
         r.writeHeader(500);
         r.headers["X-Only"] = {"a", "b"};  // after the status, still sent
         r.write("moved");
       },
       303, "moved"},
      {"a write sets 200",
       [](pageResponse& r) {
         r.write("a");
         r.writeHeader(404);
         r.headers["x-only"] = {"a", "b"};
         r.write("b");
       },
       200, "ab"},
  };
  for (const auto& c : cases) {
    pageResponse buffered;
    c.handle(buffered);
    httpResponse res;
    res.headers = {{"X-ONLY", "old"}, {"Kept", "yes"}};
    sendPage(buffered, httpRequest{}, res);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_EQ(res.header("Kept"), "yes") << c.name;
    std::vector<std::string> only;
    for (const auto& h : res.headers) {
      if (h.name == "X-Only" || h.name == "x-only" || h.name == "X-ONLY") only.push_back(h.value);
    }
    EXPECT_EQ(only, (std::vector<std::string>{"a", "b"})) << c.name;
  }
}

class PlayerHTTP : public worldRuntimeTest {
 protected:
  PlayerHTTP() {
    // Zones sleep until a request that does not only observe wakes them.
    world.populations = std::make_shared<const npcPopulationTable>();
    hooks.zone.activatePopulation = [this](server& zone) -> error {
      ++wakes;
      zone.populationLoaded = true;
      return {};
    };
  }

  void start() {
    worldRuntimeTest::start();
    console.world = rt;
  }

  // Answers with the zone the handler ran in and whether its population was
  // awake; counts its runs.
  httpHandler zoneEcho() {
    return playerHTTP(console, [this](server& zone, pageResponse& res, const pageRequest& req) {
      ++runs;
      res.write(fmt::format("{} {} {}", zone.playfield, zone.populationLoaded ? "awake" : "asleep", req.body));
    });
  }

  httpResponse serve(const httpHandler& h, std::string method, std::string_view id, std::string body = {}) {
    httpRequest req = makeRequest(std::move(method), fmt::format("/admin/players/{}", id));
    req.pathValues = {{"character", std::string(id)}};
    req.body = std::move(body);
    return testing::serveOnce(net, h, std::move(req));
  }

  server console;  // the request side's server value, with the runtime
  netRuntime net{2};
  std::atomic<int> wakes{0};
  std::atomic<int> runs{0};
};

TEST_F(PlayerHTTP, RequestsRunInTheZoneThatHoldsThePlayer) {
  add(7, 4001);
  add(8, 4002);
  start();
  const httpHandler h = zoneEcho();
  struct routeCase {
    std::string method;
    std::string id;
    int status;
    std::string body;
  };
  const std::vector<routeCase> cases = {
      {"GET", "7", 200, "4001 asleep "},
      {"GET", "8", 200, "4002 asleep "},
      {"GET", "9", 404, "404 page not found\n"},
      {"GET", "abc", 400, "Invalid player\n"},
      {"POST", "4294967296", 400, "Invalid player\n"},
  };
  for (const auto& c : cases) {
    const httpResponse res = serve(h, c.method, c.id);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.id;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.id;
  }
  EXPECT_EQ(runs, 2);

  // The console's player routes whose handlers are not built yet still run
  // in the zone: an unknown player is 404 rather than 501.
  auto console404 = adminHandler(console, webFront{});
  ASSERT_TRUE(console404) << console404.error().message();
  httpRequest known = makeRequest("GET", "/admin/players/7/teleport");
  EXPECT_EQ(testing::serveOnce(net, *console404, std::move(known)).body,
            "Not implemented: GET /admin/players/{character}/teleport\n");
  httpRequest unknown = makeRequest("POST", "/admin/players/9");
  EXPECT_EQ(testing::serveOnce(net, *console404, std::move(unknown)).status, 404);

  // Once the world has stopped.
  rt->stop();
  const httpResponse stopped = serve(h, "GET", "7");
  EXPECT_EQ(stopped.status, 500);
  EXPECT_EQ(stopped.body, closedConnection().message() + "\n");
}

TEST_F(PlayerHTTP, AGETObservesASleepingZoneAndAPOSTWakesIt) {
  add(7, 4001);
  start();
  const httpHandler h = zoneEcho();
  EXPECT_EQ(serve(h, "GET", "7").body, "4001 asleep ");
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(serve(h, "POST", "7", "name=x").body, "4001 awake name=x");
  EXPECT_EQ(wakes, 1);
}

TEST_F(PlayerHTTP, ACharacterThatMovedOnIsServedOnceInItsNewZone) {
  auto moving = add(7, 4001);
  add(8, 4002);
  start();
  const auto from = zoneOf(7);
  ASSERT_TRUE(from);

  // Hold the old zone while the request is queued behind the hold.
  std::promise<void> release;
  std::promise<void> held;
  std::thread holder([&] {
    (void)run(*from, [&](server& zone) -> error {
      held.set_value();
      release.get_future().wait();
      zone.characters.erase(7);  // the old zone's half of the crossing
      return {};
    });
  });
  held.get_future().wait();
  const httpHandler h = zoneEcho();
  auto answer = std::async(std::launch::async, [&] { return serve(h, "POST", "7", "edit"); });
  while (from->commands.size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The character arrives in the new zone; the directory routes it there.
  auto arrived = std::make_shared<character>(*moving);
  arrived->playfield = 4002;
  worldTransfer t{from,
                  arrived,
                  std::make_shared<zoneFn>([arrived](server& zone) -> error {
                    zone.characters[7] = arrived;
                    return {};
                  }),
                  {}};
  const auto transferred = t.reply;
  ASSERT_FALSE(rt->transfers.send(std::move(t)));
  ASSERT_FALSE(transferred.get());
  release.set_value();
  holder.join();

  const httpResponse res = answer.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "4002 awake edit");
  EXPECT_EQ(runs, 1);
}

TEST_F(PlayerHTTP, RetriesStopAfterAHundredAttemptsWithOneLogLine) {
  add(7, 4001);
  start();
  const auto zone = zoneOf(7);
  ASSERT_TRUE(zone);
  // The zone drops the character without telling the directory, so the two
  // never agree.
  ASSERT_FALSE(run(*zone, [](server& z) -> error {
    z.characters.erase(7);
    return {};
  }));
  logCapture log("player_http_retries");
  const httpResponse res = serve(zoneEcho(), "GET", "7");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "character changed zone before admission\n");
  EXPECT_EQ(runs, 0);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("gave up after 100 attempts"), std::string::npos) << lines[0];
}

TEST_F(PlayerHTTP, ThePlayerListAsksEveryZoneWithoutWakingIt) {
  add(9, 4002);
  add(7, 4001);
  add(1'000'005, 4001);  // an NPC is not listed
  connect(7, false);
  start();
  auto listed = adminPlayers(console);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, 7u);
  EXPECT_TRUE((*listed)[0].Connected);
  EXPECT_EQ((*listed)[0].Playfield, 4001u);
  EXPECT_EQ((*listed)[1].ID, 9u);
  EXPECT_FALSE((*listed)[1].Connected);
  EXPECT_EQ(wakes, 0);

  rt->stop();
  auto stopped = adminPlayers(console);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), closedConnection());
}

}  // namespace
}  // namespace qv
