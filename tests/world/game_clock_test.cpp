// The game clock, the weather and the environment changes: the clock formula,
// the two messages, the weather's resend cadence and end, the changes reaching
// every zone and the directory's snapshot, and the outbox they are sent
// through.
#include "world/game_clock.hpp"

#include "gamedata/load.hpp"
#include "protocol/environment_packets.hpp"
#include "protocol/later_layout.hpp"
#include "protocol/message_packet.hpp"

#include "runtime_fixture.hpp"

#include <bit>
#include <span>

namespace qv {
namespace {

using namespace std::chrono_literals;
using packets = std::vector<std::vector<std::uint8_t>>;

// Each expected value is the base plus 15 times the elapsed seconds, reduced by whole days of
// 97,200 (27 × 3,600). From 26:59, 60 s give 97,140 + 900 = 98,040, which wraps to 840. The
// remainder keeps its sign: -6,481 s give -97,215, which leaves -15 and not 97,185.
TEST(GameClock, ReadsFifteenGameSecondsPerSecondOverA27HourDay) {
  const wallTime start = wallTime(std::chrono::seconds(1'800'000'000));
  struct row {
    const char* name;
    double base;
    nanoseconds elapsed;
    double want;
  };
  const row rows[] = {
      {"1,000 s after 13:30", 48600, 1000s, 63600},
      {"one game day (6,480 s) after 13:30", 48600, 6480s, 48600},
      {"set to 26:59 just now", 97140, 0s, 97140},
      {"60 s after 26:59 the day has wrapped", 97140, 60s, 840},
      {"the nanoseconds of the elapsed time count", 0, 1500ms, 22.5},
      {"a start in the future reads below zero", 0, -1s, -15},
      {"and keeps the sign beyond a whole day", 0, -6481s, -15},
  };
  for (const row& r : rows) {
    EXPECT_DOUBLE_EQ(currentGameSeconds(start, r.base, start + r.elapsed), r.want) << r.name;
  }
}

TEST(EnvironmentPackets, GameTime) {
  const auto p = gameTimePacket(7, 97140);
  // The first four bytes are 97,140 as a big-endian 32-bit float, so the packet carries game
  // seconds and not a formatted hour and minute. The other eight bytes are expected as they stand.
  const std::vector<std::uint8_t> body{0x47, 0xBD, 0xBA, 0x00, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(p, messagePacket(0x5F52412E, characterIdentity, 7, body));
}

TEST(EnvironmentPackets, WeatherCodesAndPosition) {
  struct row {
    std::int64_t weather;
    std::uint8_t code, fog;
  };
  // Weathers 0 and 1 share code 3, so the mapping cannot be turned back into a weather number.
  // Weather 4 is the one row with a nonzero fog byte.
  const row rows[] = {{0, 3, 0}, {1, 3, 0}, {2, 0, 0}, {3, 2, 0}, {4, 1, 0x19}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.weather);
    const auto p = weatherPacket(7, r.weather, 1.5f, -2, 1e6f);
    // The 44 body bytes are checked piece by piece: 0 to 11 fixed, 12 the code, 13 to 25 fixed, 26
    // the fog, 27 to 38 the three position floats, 39 to 43 zero. The size is asserted first
    // because the slices below would otherwise run past the end.
    ASSERT_EQ(p.size(), messageHeaderSize + 44);
    EXPECT_EQ(getU32(p, messageTypeOffset), 0x0C5A5D6Du);
    EXPECT_EQ(getU32(p, identityInstanceOffset), 7u);
    const auto body = std::span(p).subspan(messageHeaderSize);
    EXPECT_EQ(std::vector(body.begin(), body.begin() + 12),
              (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 4, 0, 1, 0x49, 0x74, 0x24, 0}));
    EXPECT_EQ(body[12], r.code);
    EXPECT_EQ(std::vector(body.begin() + 13, body.begin() + 26),
              (std::vector<std::uint8_t>{0x46, 0, 0x14, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xA0, 0xAA, 0xB4}));
    EXPECT_EQ(body[26], r.fog);
    EXPECT_EQ(getU32(body, 27), std::bit_cast<std::uint32_t>(1.5f));
    EXPECT_EQ(getU32(body, 31), std::bit_cast<std::uint32_t>(-2.0f));
    EXPECT_EQ(getU32(body, 35), std::bit_cast<std::uint32_t>(1e6f));
    EXPECT_EQ(std::vector(body.begin() + 39, body.end()), std::vector<std::uint8_t>(5, 0));
  }
}

class EnvironmentTest : public worldRuntimeTest {
 protected:
  EnvironmentTest() {
    // The origin turns zone positions into the ones in the weather packet: a player at (10, 20,
    // 30) is sent as (1010, 20, 2030), with the height unchanged.
    content.Playfields[1].Origin = {1000, 2000};
    world.content = &content;
  }
  // What the client was sent, stamped with its id, translated for a later client.
  std::vector<std::uint8_t> expected(std::uint32_t id, std::vector<std::uint8_t> packet, bool later, wallTime at) {
    // Translation comes before the id is stamped, so the id ends up in the bytes the client
    // receives. The translation also takes a time, so callers pass the clock's time at the send.
    if (later) packet = targetPacket(packet, at).value();
    putU32(packet, receiverOffset, id);
    return packet;
  }
  gameContent content;
};

TEST_F(EnvironmentTest, WeatherGoesToLaterClientsEveryFiveSecondsUntilItsEnd) {
  const auto player = add(5, 1);
  player->position = {10, 20, 30};
  for (std::uint32_t id : {6u, 7u, 8u}) add(id, 1);
  connect(5, true);
  connect(6, false);  // classic layout
  connect(7, true).loading = true;
  connect(8, true).ready = false;
  server& zone = *parts.at(1);
  const wallTime t = clock.wallNow();
  // Executing the change sends the first packet at once, which starts the count at one before an
  // update pass has run. Clients 6, 7 and 8 each miss one condition: the later layout, having
  // finished loading, or being ready.
  ASSERT_FALSE(zoneWeather(2, t + 300s).execute(zone));
  ASSERT_EQ(sent(5).size(), 1u);
  EXPECT_EQ(sent(5)[0], expected(5, weatherPacket(5, 2, 1010, 20, 2030), true, t));

  struct row {
    nanoseconds at;
    std::size_t total;
  };
  // The totals include that first packet. The jump from 10 s to 297 s adds one packet, not one for
  // each interval passed over; 299.999 s is less than five seconds after it, and at 300 s the
  // weather ends without a last packet.
  const row rows[] = {{1s, 1}, {4999ms, 1}, {5s, 2}, {9s, 2}, {10s, 3}, {297s, 4}, {299999ms, 4}, {300s, 4}};
  for (const row& r : rows) {
    combatOutbox outbox;
    weatherUpdates(zone, t + r.at, outbox);
    sendCombatUpdates(zone, outbox);
    EXPECT_EQ(sent(5).size(), r.total) << r.at.count();
  }
  EXPECT_EQ(zone.weather, 0);
  for (std::uint32_t id : {6u, 7u, 8u}) EXPECT_TRUE(sent(id).empty()) << id;
}

TEST_F(EnvironmentTest, ChangesReachEveryZoneAndTheSnapshot) {
  add(5, 1);
  add(6, 1);
  add(8, 2);
  connect(5, true);
  connect(6, false);
  connect(8, false);
  start();
  const wallTime t = clock.wallNow();
  ASSERT_FALSE(publishEnvironment(*rt, std::make_shared<zoneGameTime>(97140, t)));
  // Unlike the weather, the game time goes to both layouts, and to player 8 in the other zone.
  EXPECT_EQ(sent(5), packets{expected(5, gameTimePacket(5, 97140), true, t)});
  EXPECT_EQ(sent(6), packets{expected(6, gameTimePacket(6, 97140), false, t)});
  EXPECT_EQ(sent(8), packets{expected(8, gameTimePacket(8, 97140), false, t)});
  EXPECT_FALSE(run(*zoneOf(8), [&](server& z) {
    return z.gameSeconds == 97140 && z.clockStarted == t ? error{} : errorf("zone clock not set");
  }));
  auto view = snapshot(*rt);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->zones.size(), 2u);
  EXPECT_DOUBLE_EQ(view->seconds, 97140);
  clock.advance(60s);
  EXPECT_DOUBLE_EQ(snapshot(*rt)->seconds, 840);

  // Just the later client gets a second packet; 6 and 8 stay at the one game time packet they
  // already had.
  ASSERT_FALSE(publishEnvironment(*rt, std::make_shared<zoneWeather>(3, clock.wallNow() + 300s)));
  EXPECT_EQ(sent(5).size(), 2u);
  EXPECT_EQ(sent(6).size(), 1u);
  EXPECT_EQ(sent(8).size(), 1u);
  EXPECT_EQ(snapshot(*rt)->weather, 3);
  // Nothing tells the zones that it ended; the snapshot knows from the time.
  clock.advance(300s);
  EXPECT_EQ(snapshot(*rt)->weather, 0);
  // The zone's own value is cleared by weatherUpdates, as the cadence test shows, so with the
  // clock merely advanced it still reads 3 while the snapshot compares the end time.
  EXPECT_FALSE(run(*zoneOf(8), [](server& z) { return z.weather == 3 ? error{} : errorf("zone weather changed"); }));

  // After the stop both calls have to return closedConnection, so a late caller gets an error back
  // and is not left waiting for zones that no longer answer.
  rt->stop();
  EXPECT_EQ(publishEnvironment(*rt, std::make_shared<zoneWeather>(1, clock.wallNow())), closedConnection());
  EXPECT_EQ(snapshot(*rt).error(), closedConnection());
}

TEST_F(EnvironmentTest, OutboxSendsEachClientItsPacketsInOrder) {
  for (std::uint32_t id : {5u, 6u, 7u, 9u}) add(id, 1);
  connect(5, true);
  connect(6, true);
  connect(7, false);
  connect(9, false);
  server& zone = *parts.at(1);
  zone.clients.at(9)->conn.reset();  // its sends fail
  // The packets are shared and const, built once for id 1 and queued for several clients. Each
  // client's id and translation must therefore go into a copy, or one client would receive bytes
  // prepared for another.
  const auto first = std::make_shared<const std::vector<std::uint8_t>>(messagePacket(0x11223344, 40016, 1));
  const auto second = std::make_shared<const std::vector<std::uint8_t>>(messagePacket(0x55667788, 40016, 1));
  combatOutbox outbox;
  // Client 9 is queued ahead of the others so that its failed send comes first; the rest must
  // still get theirs. It ends up not ready, and the outbox is emptied despite the failure.
  for (std::uint32_t id : {9u, 5u, 6u, 7u}) queuePacket(outbox, zone.clients.at(id), first);
  for (std::uint32_t id : {9u, 5u}) queuePacket(outbox, zone.clients.at(id), second);
  const wallTime t = clock.wallNow();
  sendCombatUpdates(zone, outbox);
  EXPECT_EQ(sent(5), (packets{expected(5, *first, true, t), expected(5, *second, true, t)}));
  EXPECT_EQ(sent(6), packets{expected(6, *first, true, t)});
  EXPECT_EQ(sent(7), packets{expected(7, *first, false, t)});
  EXPECT_FALSE(zone.clients.at(9)->ready);
  EXPECT_TRUE(outbox.empty());
}

}  // namespace
}  // namespace qv
