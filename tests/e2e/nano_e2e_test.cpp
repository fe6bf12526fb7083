// Running nano effects with the real executable: effects stored for a player
// show when it joins, its request ends one and every client that sees it is
// told, and the time left runs only while the player is in the world: it
// survives a leave, a rejoin and a restart.
#include "database/sql.hpp"
#include "e2e/world_e2e.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

namespace qv::testing {
namespace {

constexpr std::uint32_t nanoActionMessage = 0x5E477770;
constexpr std::uint32_t sturdyFrame = 310012;  // a health buff
constexpr std::uint32_t fleetStep = 310014;    // a run-speed buff
constexpr std::int64_t minute = 60'000'000'000;

std::uint32_t nanoWord(const packetBytes& p, std::size_t i) { return getBE32(p, 36 + 4 * i); }

// The hundredths of a second left of `program` on `about` that a picture
// lists; none when it lists no such effect.
std::optional<std::uint32_t> listed(const std::vector<packetBytes>& picture, std::uint32_t about,
                                    std::uint32_t program) {
  for (const auto& p : picture) {
    if (is(p, nanoActionMessage, about) && nanoWord(p, 0) == 177 && nanoWord(p, 1) == 53019 &&
        nanoWord(p, 2) == program)
      return nanoWord(p, 4);
  }
  return std::nullopt;
}

struct NanoE2E : worldE2E {
  // Lists the stored player on the login conversation, so that it may be selected.
  void list(const std::string& name) { worldE2E::list(name, "pw " + name); }
  // Gives a default character a name and a password, so that a later
  // conversation can list it.
  void name(database& db, std::uint32_t id, const std::string& name) { setCredentials(db, id, name, "pw " + name); }
  std::int64_t storedRemaining(std::uint32_t player, std::uint32_t program) {
    auto db = openWorld();
    if (!db) return -1;
    auto v = db->queryValue<std::int64_t>("SELECT remaining_ns FROM active_nanos WHERE character_id=? AND program_id=?",
                                          player, program);
    (void)db->close();
    return v && *v ? **v : -1;
  }
};

TEST_F(NanoE2E, AStoredBuffShowsAtJoinEndsOnRequestAndKeepsItsTimeAcrossLeavesAndRestarts) {
  start();
  const std::uint32_t a = newCharacter();
  const std::uint32_t b = newCharacter();
  stop();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    name(*db, a, "Weaver");
    name(*db, b, "Watcher");
    for (std::uint32_t program : {sturdyFrame, fleetStep}) {
      ASSERT_FALSE(
          db->exec("INSERT INTO active_nanos (character_id, program_id, caster_id, remaining_ns, ticks_left, "
                   "next_tick_ns) VALUES (?, ?, ?, ?, 0, 0)",
                   a, program, a, minute));
    }
    ASSERT_FALSE(db->close());
  }

  start();
  list("Weaver");
  list("Watcher");
  select(a);
  auto online = std::chrono::steady_clock::now();
  gameClient weaver = joinWorld(a);
  const auto picture = readUntil(weaver, gameTimeMessage, a);
  EXPECT_EQ(listed(picture, a, sturdyFrame), 6000u) << "the stored time, paused until the join";
  EXPECT_EQ(listed(picture, a, fleetStep), 6000u);
  ASSERT_FALSE(weaver.send(gameFrame(characterReadyMessage, a, "")));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // shown to others once it reported ready
  select(b);
  gameClient watcher = joinWorld(b);
  EXPECT_TRUE(listed(readUntil(watcher, gameTimeMessage, b), a, sturdyFrame)) << "a viewer sees the effects";
  ASSERT_FALSE(watcher.send(gameFrame(characterReadyMessage, b, "")));

  // The player ends the run-speed buff; both clients see it end.
  ASSERT_FALSE(
      weaver.send(gameFrame(nanoActionMessage, a, be32(65) + be32(0) + be32(0) + be32(53019) + be32(fleetStep))));
  for (gameClient* c : {&weaver, &watcher}) {
    bool ended = false;
    while (!ended) {
      auto p = c->readPacket(std::chrono::seconds(20));
      ASSERT_TRUE(p && !p->empty()) << "no end of the effect\n" << server->output();
      ended = is(*p, nanoActionMessage, a) && nanoWord(*p, 0) == 65 && nanoWord(*p, 4) == fleetStep;
      if (ended) {
        EXPECT_EQ(nanoWord(*p, 3), a) << "the caster";
      }
    }
  }

  // Leave, stay away a while, come back: only the time in the world counted.
  weaver.close();
  auto inWorld = std::chrono::steady_clock::now() - online;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  select(a);
  online = std::chrono::steady_clock::now();
  gameClient back = joinWorld(a);
  const auto rejoined = readUntil(back, gameTimeMessage, a);
  const auto left = listed(rejoined, a, sturdyFrame);
  ASSERT_TRUE(left) << server->output();
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(inWorld).count() / 10;
  EXPECT_LE(*left, 6000u);
  EXPECT_GE(static_cast<std::int64_t>(*left), 6000 - spent - 50) << "the 3 s away did not count";
  EXPECT_FALSE(listed(rejoined, a, fleetStep)) << "the ended effect stays ended";
  back.close();
  watcher.close();
  inWorld += std::chrono::steady_clock::now() - online;

  // The restart reads the stored remainder back, paused until the next join.
  stop();
  const std::int64_t stored = storedRemaining(a, sturdyFrame);
  EXPECT_LE(stored, minute);
  EXPECT_GE(stored, minute - std::chrono::duration_cast<std::chrono::nanoseconds>(inWorld).count() - 500'000'000);
  EXPECT_EQ(storedRemaining(a, fleetStep), -1) << "no row for the ended effect";
  start();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  list("Weaver");
  select(a);
  gameClient again = joinWorld(a);
  EXPECT_EQ(listed(readUntil(again, gameTimeMessage, a), a, sturdyFrame),
            static_cast<std::uint32_t>((stored + 9'999'999) / 10'000'000));
}

}  // namespace
}  // namespace qv::testing
