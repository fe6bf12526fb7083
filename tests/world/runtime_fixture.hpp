#pragma once
// A world runtime over zones made from a few characters and clients, on a
// manual clock; the zones' steps and the hooks are the test's.
#include "world/world_partition.hpp"
#include "simulation/world_directory.hpp"
#include "world/world_runtime.hpp"

#include "support/scripted_conn.hpp"

#include "runtime_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace qv {

class worldRuntimeTest : public ::testing::Test {
 protected:
  worldRuntimeTest() {
    world.clock = &clock;
    world.gameSeconds = 48600;
    world.clockStarted = clock.wallNow();
  }
  ~worldRuntimeTest() override {
    if (rt) rt->stop();
  }

  // A character in the partition of its playfield.
  std::shared_ptr<character> add(std::uint32_t id, std::uint32_t playfield) {
    auto& zone = parts[playfield];
    if (!zone) zone = newZone(world, world.gameSeconds, world.clockStarted, world.weather, world.weatherUntil);
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = fmt::format("p{}", id);
    c->playfield = playfield;
    c->npc = id >= 1'000'000;
    zone->characters[id] = c;
    return c;
  }

  // A ready, loaded client of a character added before; what it is sent is kept.
  worldClient& connect(std::uint32_t id, bool later) {
    auto conn = std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{});
    conns[id] = conn;
    auto c = readyClient(id, conn, later);
    for (auto& [playfield, zone] : parts) {
      if (zone->characters.contains(id)) zone->clients[id] = c;
    }
    return *c;
  }

  // The packets written to a client so far.
  std::vector<std::vector<std::uint8_t>> sent(std::uint32_t id) { return splitPackets(conns.at(id)->written()); }

  void start() {
    auto made = newWorldRuntime(world, std::move(parts), hooks);
    ASSERT_TRUE(made) << made.error().message();
    rt = *made;
  }

  std::shared_ptr<zoneRuntime> zoneOf(std::uint32_t id) {
    auto zone = owner(*rt, id);
    EXPECT_TRUE(zone) << zone.error().message();
    return zone ? *zone : nullptr;
  }

  error run(zoneRuntime& zone, std::function<error(server&)> f, bool observe = true) {
    return sendZoneRequest(zone, std::make_shared<zoneFn>(std::move(f)), observe);
  }

  // The directory's presence entry of a player.
  playerPresence people(std::uint32_t id) {
    presenceQuery q{id, {}};
    const auto answer = q.reply;
    EXPECT_FALSE(rt->people.send(std::move(q)));
    return answer.get();
  }

  manualClock clock;
  server world;
  worldHooks hooks;
  worldPartition parts;
  std::map<std::uint32_t, std::shared_ptr<testing::scriptedConn>> conns;
  std::shared_ptr<worldRuntime> rt;
};

}  // namespace qv
