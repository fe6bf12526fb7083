// Sneaking, following and the replays that bring a newly arrived viewer up
// to date, on a zone without a database.
#include "movement/follow_replay.hpp"
#include "movement/handlers.hpp"
#include "movement/movement_packets.hpp"
#include "movement/sneaking.hpp"

#include "items/inventory.hpp"
#include "protocol/envelope.hpp"

#include "movement_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace qv {
namespace {

using namespace testing_session;
using std::chrono::milliseconds;

// The same number serves both ways: followRequest writes it at offset 0 of a request, and the
// tests expect it as the type of the packets that viewers get.
constexpr std::uint32_t followMessage = 0x260F3671;

// Bytes not written here stay zero. The last write covers bytes 16 to 19, so a size below 20 would
// not hold it; the length test passes 35 and 37 against the accepted 36.
std::vector<std::uint8_t> sneakRequest(std::uint32_t id, std::size_t size = 36) {
  std::vector<std::uint8_t> m(size);
  putU32(m, 0, characterActionMessage);
  putU32(m, 4, characterIdentity);
  putU32(m, 8, id);
  putU32(m, 16, 163);
  return m;
}

// The last write ends at byte 27, so bytes 28 to 44 stay zero. The "a byte at 30" case relies on
// that: it sets one of them and expects the request to be ignored.
std::vector<std::uint8_t> followRequest(std::uint32_t id, std::uint32_t target, std::size_t size = 45) {
  std::vector<std::uint8_t> m(size);
  putU32(m, 0, followMessage);
  putU32(m, 4, characterIdentity);
  putU32(m, 8, id);
  putU32(m, 12, 1);
  putU32(m, 16, characterIdentity);
  putU32(m, 20, target);
  putU32(m, 24, 0x40200000);
  return m;
}

// Dereferences the movement without a check, so the character must already have one.
std::uint8_t modeOf(const character& c) { return c.movement->components[0]; }

// A packet as a client of the later layout gets it: the type at 16, the
// body from 29.
constexpr std::size_t laterBody = 29;
std::uint32_t laterTypeOf(const std::vector<std::uint8_t>& p) { return getU32(p, 16); }

// Keeps the order of the packets, so comparing with a list checks order and number as well as
// types.
std::vector<std::uint32_t> typesOf(const std::vector<std::vector<std::uint8_t>>& ps) {
  std::vector<std::uint32_t> out;
  for (const auto& p : ps) out.push_back(typeOf(p));
  return out;
}

// Actions of the movement messages among the packets, in order.
std::vector<std::uint32_t> movementActions(const std::vector<std::vector<std::uint8_t>>& ps) {
  // Other packet types are dropped, so an empty result means no movement message was there, not
  // that nothing was sent.
  std::vector<std::uint32_t> out;
  for (const auto& p : ps)
    if (typeOf(p) == movementMessage) out.push_back(getU32(p, messageHeaderSize));
  return out;
}

// A later-layout player 1 walking forward, seen by player 2.
struct sneakZone : movementZone {
  // Sight is one-way here: 2 is told about 1. Action 1 leaves player 1 in modeWalk, which the
  // ignored requests are later checked against. The check is an EXPECT because ASSERT macros
  // return from the function and cannot be used in a constructor.
  sneakZone() {
    add(1, outdoors, true);
    add(2);
    sees(2, 1);
    EXPECT_TRUE(action(tables(), player(1), 1));
  }
};

TEST(HandleSneak, AWalkerSneaksAndIsToldAloneAndFightingEndsIt) {
  sneakZone z;
  // Set directly rather than through a follow request, so no follow packets mix with the sneak
  // answer counted below.
  z.player(1).followTarget = 2;
  z.player(1).implantChangesUntil = z.clk.wallNow() + milliseconds(500);
  // The feature values add up from bits: 22 is 16 + 6, with 16 present while implantChangesUntil
  // lies ahead. Sneaking adds 128, giving 150, and once the 500 ms have passed the 16 drops out,
  // leaving 134.
  EXPECT_EQ(features(z.player(1), z.clk.wallNow()), 22u);
  ASSERT_FALSE(handleSneak(*z.zone, z.client(1), sneakRequest(1)));
  EXPECT_EQ(modeOf(z.player(1)), modeSneak);
  EXPECT_EQ(z.player(1).followTarget, 0u) << "sneaking ends a follow without stop messages";
  const auto answer = z.received(1);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(laterTypeOf(answer[0]), characterActionMessage);
  // The request carried action 163, but the answer's first word is 162, high byte first; the other
  // sixteen bytes are zero.
  EXPECT_EQ(std::vector<std::uint8_t>(answer[0].begin() + laterBody, answer[0].begin() + laterBody + 20),
            (std::vector<std::uint8_t>{0, 0, 0, 162, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Player 2 does see player 1, so this silence shows that entering sneak is not announced to
  // viewers.
  EXPECT_TRUE(z.received(2).empty());
  EXPECT_EQ(features(z.player(1), z.clk.wallNow()), 150u);
  z.clk.advance(milliseconds(600));
  EXPECT_EQ(features(z.player(1), z.clk.wallNow()), 134u);

  // A fight (here leaveSneak, as the combat rules call it) ends it: back to
  // running, action 160 for everyone who knows the character.
  z.player(1).running = true;
  combatOutbox outbox;
  // Only fills the outbox; the packets reach the clients when sendCombatUpdates delivers it.
  leaveSneak(*z.zone, z.player(1), z.clk.wallNow(), outbox);
  sendCombatUpdates(*z.zone, outbox);
  EXPECT_EQ(modeOf(z.player(1)), modeRun);
  EXPECT_EQ(features(z.player(1), z.clk.wallNow()), plainFeatures);
  EXPECT_EQ(movementActions(z.received(2)), (std::vector<std::uint32_t>{160}));
  const auto own = z.received(1);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(laterTypeOf(own[1]), movementMessage) << "the mover's own client is told too";

  // Not sneaking: nothing, not even an anchor.
  const wallTime stamped = z.player(1).movement->updatedAt;
  // Moves the clock so that a fresh stamp would differ from the saved one.
  z.clk.advance(milliseconds(100));
  leaveSneak(*z.zone, z.player(1), z.clk.wallNow(), outbox);
  // The outbox is the one used above, so this also depends on sendCombatUpdates having emptied it.
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(z.player(1).movement->updatedAt, stamped);
}

// Two outcomes are kept apart: a wrong length returns an error with a message, while a well-formed
// request that the state does not allow returns no error and has no effect.
TEST(HandleSneak, MalformedOrUnwelcomeRequestsAreRefusedOrIgnored) {
  for (std::size_t size : {35u, 37u}) {
    sneakZone z;
    const error e = handleSneak(*z.zone, z.client(1), sneakRequest(1, size));
    ASSERT_TRUE(e) << size;
    EXPECT_EQ(e.message(), "invalid sneak action length");
  }
  // Each entry changes a fresh zone in which the same request would otherwise succeed, as the
  // previous test shows. The last one gives client 1 the id 2 while the request still names 1.
  const std::vector<std::pair<const char*, std::function<void(sneakZone&)>>> holds{
      {"native layout", [](sneakZone& z) { z.client(1)->target = false; }},
      {"loading", [](sneakZone& z) { z.client(1)->loading = true; }},
      {"dead", [](sneakZone& z) { z.player(1).health = 0; }},
      {"sitting", [](sneakZone& z) { z.player(1).sitting = true; }},
      {"fighting", [](sneakZone& z) { z.player(1).fighting = 2; }},
      {"attacked",
       [](sneakZone& z) {
         z.player(2).fighting = 1;
         // Being attacked is found through the zone's table of fighters, entered under the
         // attacker's id, so setting the attacker's own field is not enough for a consistent
         // fight.
         z.zone->fighting[2] = z.zone->characters.at(2);
       }},
      {"reloading", [](sneakZone& z) { z.client(1)->reloadUntil = z.clk.wallNow() + milliseconds(1); }},
      {"mounted",
       [](sneakZone& z) {
         // No mount flag is set; the state comes from this item in the inventory alone.
         playerInventory inventory;
         inventory.Items.push_back({.ID = 1, .Type = 51022, .Template = 117294, .Quality = 15, .Slot = 1, .Count = 1});
         z.player(1).inventory = box<playerInventory>::of(inventory);
       }},
      {"another's character", [](sneakZone& z) { z.client(1)->id = 2; }},
  };
  for (const auto& [name, hold] : holds) {
    sneakZone z;
    hold(z);
    EXPECT_FALSE(handleSneak(*z.zone, z.client(1), sneakRequest(1))) << name;
    EXPECT_EQ(modeOf(z.player(1)), modeWalk) << name;
    EXPECT_TRUE(z.received(1).empty()) << name;
  }
}

TEST(HandleSneak, OutsideWalkingAndRunningItAnchorsButChangesNothing) {
  for (std::uint32_t into : {24u, 21u}) {  // swimming, rooted
    sneakZone z;
    ASSERT_TRUE(action(z.tables(), z.player(1), into));
    const std::uint8_t before = modeOf(z.player(1));
    // Without this step the anchor could equal the stamp left by the action above, and the
    // updatedAt check would prove nothing.
    z.clk.advance(milliseconds(200));
    ASSERT_FALSE(handleSneak(*z.zone, z.client(1), sneakRequest(1)));
    EXPECT_EQ(modeOf(z.player(1)), before);
    EXPECT_EQ(z.player(1).movement->updatedAt, z.clk.wallNow());
    EXPECT_TRUE(z.received(1).empty());
  }
}

// Players 1 (later layout) and 2; 3 sees both, 4 sees only 1.
struct followZone : movementZone {
  // Player 1 must see 2 to be able to follow it. Player 2 does not see 1, so even the target of a
  // follow is not told of it.
  followZone() {
    add(1, outdoors, true);
    add(2).position = {110, 10, 100};
    add(3);
    add(4);
    sees(1, 2);
    sees(3, 1);
    sees(3, 2);
    sees(4, 1);
  }
};

TEST(HandlePlayerFollow, StartsTheFollowAndShowsItToThoseWhoKnowBoth) {
  followZone z;
  ASSERT_FALSE(handlePlayerFollow(*z.zone, z.client(1), followRequest(1, 2)));
  EXPECT_EQ(z.player(1).followTarget, 2u);
  EXPECT_EQ(traceHoldersOf(*z.zone, {2}), std::set<std::uint32_t>{1}) << "the follower is noted under its target";
  const auto got = z.received(3);
  // The two stat messages come before the follow itself, and the order is part of the check.
  ASSERT_EQ(typesOf(got), (std::vector<std::uint32_t>{0x2B333D6E, 0x2B333D6E, followMessage}));
  EXPECT_EQ(statsIn(got)[0].first, 78u);
  EXPECT_EQ(statsIn(got)[1], (std::pair<std::uint32_t, std::uint32_t>{156, 200}));
  // The body opens with the target's identity, type first and then instance; the follower is named
  // in the header.
  EXPECT_EQ(getU32(got[2], messageHeaderSize), characterIdentity);
  EXPECT_EQ(getU32(got[2], messageHeaderSize + 4), 2u);
  const auto own = z.received(1);
  ASSERT_EQ(own.size(), 3u) << "the follower's own client is told too";
  EXPECT_EQ(laterTypeOf(own[2]), followMessage);
  EXPECT_TRUE(z.received(4).empty());
  EXPECT_TRUE(z.received(2).empty());
}

TEST(HandlePlayerFollow, MalformedOrUnfollowableRequestsAreRefusedOrIgnored) {
  {
    followZone z;
    const error e = handlePlayerFollow(*z.zone, z.client(1), followRequest(1, 2, 44));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "invalid player follow length");
  }
  // The NPC is alive and on the same playfield, but no sees call makes it known to player 1, so
  // being unknown is what the case tests.
  auto npc = [](followZone& z) {
    auto n = std::make_shared<character>();
    n->id = 1'000'001;
    n->npc = true;
    n->health = 10;
    n->playfield = outdoors;
    z.zone->characters[n->id] = n;
  };
  const std::vector<
      std::tuple<const char*, std::uint32_t, std::function<void(followZone&, std::vector<std::uint8_t>&)>>>
      cases{
          {"a byte at 30", 2, [](followZone&, std::vector<std::uint8_t>& m) { m[30] = 1; }},
          {"native layout", 2, [](followZone& z, std::vector<std::uint8_t>&) { z.client(1)->target = false; }},
          {"unseen player", 4, [](followZone&, std::vector<std::uint8_t>&) {}},
          {"target loading", 2, [](followZone& z, std::vector<std::uint8_t>&) { z.client(2)->loading = true; }},
          {"unknown NPC", 1'000'001, [&](followZone& z, std::vector<std::uint8_t>&) { npc(z); }},
          {"rooted", 2, [](followZone& z, std::vector<std::uint8_t>&) { action(z.tables(), z.player(1), 21); }},
          {"sitting", 2, [](followZone& z, std::vector<std::uint8_t>&) { action(z.tables(), z.player(1), 28); }},
      };
  for (const auto& [name, target, change] : cases) {
    followZone z;
    auto m = followRequest(1, target);
    change(z, m);
    EXPECT_FALSE(handlePlayerFollow(*z.zone, z.client(1), m)) << name;
    EXPECT_EQ(z.player(1).followTarget, 0u) << name;
    // These are the two clients that an accepted follow reaches, so both must stay silent.
    for (std::uint32_t viewer : {1u, 3u}) EXPECT_TRUE(z.received(viewer).empty()) << name;
  }
}

TEST(PlayerFollowReplay, ShowsPairsTheClientKnowsWithTheFollowersPosition) {
  followZone z;
  z.player(1).followTarget = 2;
  // All three values are exact in binary floating point, so the packet can be compared with plain
  // equality.
  z.player(1).position = {101.5f, 10.25f, 99};
  const auto all = playerFollowReplay(*z.zone, *z.client(3));
  ASSERT_EQ(typesOf(all), (std::vector<std::uint32_t>{0x2B333D6E, 0x2B333D6E, followMessage}));
  EXPECT_EQ(getU32(all[2], identityInstanceOffset), 1u);
  EXPECT_EQ(getU32(all[2], messageHeaderSize + 4), 2u);
  EXPECT_EQ(floatAt(all[2], messageHeaderSize + 13), 101.5f);
  EXPECT_EQ(floatAt(all[2], messageHeaderSize + 17), 10.25f);
  EXPECT_EQ(floatAt(all[2], messageHeaderSize + 21), 99.0f);
  EXPECT_EQ(all[2].size(), messageHeaderSize + 32) << "29 bytes padded";

  EXPECT_TRUE(playerFollowReplay(*z.zone, *z.client(4)).empty()) << "4 does not know the target";
  // The optional set narrows the replay to pairs it touches: 4 has no part in the pair and drops
  // it, while 2, the target, keeps all three packets. Without a set nothing is filtered.
  const std::set<std::uint32_t> other{4}, target{2};
  EXPECT_TRUE(playerFollowReplay(*z.zone, *z.client(3), &other).empty());
  EXPECT_EQ(playerFollowReplay(*z.zone, *z.client(3), &target).size(), 3u);
  z.client(2)->loading = true;
  EXPECT_TRUE(playerFollowReplay(*z.zone, *z.client(3)).empty()) << "the target is no longer followable";
}

TEST(PlayerMovementReplay, CatchesUpMovingPlayersButNotForwardFollowers) {
  struct replayCase {
    const char* name;
    std::vector<std::uint32_t> actions;  // given to player 1
    bool follows;
    std::vector<std::uint32_t> replayed;  // movement actions
  };
  // Forward walking replays only action 20, while backward walking replays 4 and 3 before it.
  // Following silences the forward case alone, so a follower walking backward still gets all
  // three.
  const std::vector<replayCase> cases{
      {"idle", {}, false, {}},
      {"walking", {1}, false, {20}},
      {"walking backward", {3}, false, {4, 3, 20}},
      {"following forward", {1}, true, {}},
      {"following backward", {3}, true, {4, 3, 20}},
  };
  for (const replayCase& c : cases) {
    followZone z;
    for (std::uint32_t a : c.actions) ASSERT_TRUE(action(z.tables(), z.player(1), a)) << c.name;
    if (c.follows) z.player(1).followTarget = 2;
    // Gives the walkers time to cover some ground, so that the replayed position can differ from
    // the stored one.
    z.clk.advance(milliseconds(500));
    const auto got = playerMovementReplay(*z.zone, *z.client(3), z.clk.wallNow());
    EXPECT_EQ(movementActions(got), c.replayed) << c.name;
    // An idle player or forward follower has no packets to inspect, and back() below needs a list
    // that is not empty.
    if (c.replayed.empty()) continue;
    EXPECT_EQ(statsIn(got).size(), 2u) << c.name << ": the mass messages come first";
    const float z2 = floatAt(got.back(), messageHeaderSize + 12);
    if (!c.follows) {
      EXPECT_NE(z2, 100.0f) << c.name << ": the update shows the position advanced to now";
    }
    EXPECT_EQ(z.player(1).position[2], 100.0f) << c.name << ": the live character stays where it was";
  }
  followZone z;
  ASSERT_TRUE(action(z.tables(), z.player(1), 1));
  // Player 1 is the one moving, so a set that holds only 2 leaves nothing to replay.
  const std::set<std::uint32_t> other{2};
  EXPECT_TRUE(playerMovementReplay(*z.zone, *z.client(3), z.clk.wallNow(), &other).empty());
  // Client 1 also sees player 2, but 2 is idle, so the empty result shows that 1's own movement is
  // left out.
  EXPECT_TRUE(playerMovementReplay(*z.zone, *z.client(1), z.clk.wallNow()).empty()) << "not its own";
}

}  // namespace
}  // namespace qv
