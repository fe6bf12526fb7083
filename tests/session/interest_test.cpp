// Who sees whom: the player and NPC views of a client and NPC activity.
#include "session/interest.hpp"

#include "world/follow_packets.hpp"
#include "protocol/bytes.hpp"
#include "protocol/combat_packets.hpp"
#include "protocol/envelope.hpp"
#include "session/character_packets.hpp"
#include "support/scripted_conn.hpp"
#include "support/test_zone.hpp"
#include "item_rules/item_packets.hpp"
#include "world/npc_activity.hpp"
#include "world/npc_restore.hpp"
#include "npc_rules/npc_packets.hpp"
#include "world/npc_state.hpp"
#include "world/output.hpp"

#include "../movement/movement_fixture.hpp"
#include "../world/runtime_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <limits>

namespace qv {
namespace {

using testing::scriptedConn;

constexpr std::uint32_t here = 100;
constexpr std::uint32_t elsewhere = 200;
constexpr std::uint32_t stopAttack = 0x4A41203E;
constexpr std::uint32_t followMessage = 0x260F3671;
constexpr std::uint32_t petOwnerMessage = 0x194E4F76;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// One message as the tests compare it: type and identity.
struct seen {
  std::uint32_t type = 0;
  std::uint32_t identityType = 0;
  std::uint32_t id = 0;
  bool operator==(const seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const seen& s) {
  return os << fmt::format("{{0x{:08X}, {}, {}}}", s.type, s.identityType, s.id);
}

seen headerOf(const std::vector<std::uint8_t>& m) {
  return {getU32(m, messageTypeOffset), getU32(m, identityTypeOffset), getU32(m, identityInstanceOffset)};
}

std::vector<seen> headers(const gameMessages& ms) {
  std::vector<seen> out;
  for (const auto& m : ms) out.push_back(headerOf(m));
  return out;
}

bool hasType(const gameMessages& ms, std::uint32_t type) {
  for (const auto& m : ms) {
    if (getU32(m, messageTypeOffset) == type) return true;
  }
  return false;
}

struct interestZone : testing::testZone {
  std::map<std::uint32_t, std::size_t> read;  // bytes of each client already looked at

  interestZone() {
    worldServices services;
    services.random = std::make_shared<randomSource>(7);
    services.statTables = std::make_shared<statContent>();
    zone = makeZone(services);
  }

  wallTime now() const { return clk.wallNow(); }

  std::shared_ptr<character> addPlayer(std::uint32_t id, vec3 at, std::uint32_t playfield = here) {
    auto ch = std::make_shared<character>();
    ch->id = id;
    ch->name = fmt::format("Player{}", id);
    ch->playfield = playfield;
    ch->position = at;
    ch->rotation = {0, 0, 0, 1};
    ch->health = 100;
    zone->characters[id] = ch;
    connect(id);
    return ch;
  }

  std::shared_ptr<character> addNPC(std::uint32_t id, vec3 at, std::uint32_t playfield = here) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->npc = true;
    c->playfield = playfield;
    c->position = at;
    c->rotation = {0, 0, 0, 1};
    c->health = 100;
    zone->characters[id] = c;
    zone->npcCells[npcCellOf(playfield, at)][id] = c;
    return c;
  }

  // Shows a and b to each other, as the join does.
  void pair(std::uint32_t a, std::uint32_t b) {
    client(a).players.insert(b);
    client(b).players.insert(a);
  }

  // The messages written to a client since the last look.
  gameMessages sent(std::uint32_t id) {
    auto bytes = conns.at(id)->written();
    std::vector<std::uint8_t> fresh(bytes.begin() + static_cast<std::ptrdiff_t>(read[id]), bytes.end());
    read[id] = bytes.size();
    return splitPackets(fresh);
  }
};

// Two players on one line; `shown` says whether they saw each other before.
TEST(PlayerInterest, DistanceTable) {
  struct row {
    const char* what;
    float ax, bx, bz;
    std::uint32_t bPlayfield;
    bool shown;
    bool expected;
  };
  const row rows[] = {
      {"within 180 starts a view", 0, 180, 0, here, false, true},
      {"just beyond 180 does not", 0, 180.01f, 0, here, false, false},
      {"190 keeps an existing view", 0, 190, 0, here, true, true},
      {"190 does not start one", 0, 190, 0, here, false, false},
      {"exactly 200 stays shown", 0, 200, 0, here, true, true},
      {"beyond 200 is forgotten", 0, 200.01f, 0, here, true, false},
      {"diagonal within 180", 0, 120, 120, here, false, true},
      {"x = 399 and 401 lie in neighbouring cells", 399, 401, 0, here, false, true},
      {"cells below zero", -1, 1, 0, here, false, true},
      {"another playfield is never seen", 0, 0, 0, elsewhere, false, false},
      {"another playfield is forgotten", 0, 0, 0, elsewhere, true, false},
      {"a position that is not a number is far", 0, nan, 0, here, true, false},
      {"and never comes into view", 0, nan, 0, here, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    interestZone f;
    f.addPlayer(1, {r.ax, 0, 0});
    f.addPlayer(2, {r.bx, 0, r.bz}, r.bPlayfield);
    if (r.shown) f.pair(1, 2);
    refreshPlayerInterest(*f.zone, f.now());
    EXPECT_EQ(f.client(1).players.contains(2), r.expected);
    EXPECT_EQ(f.client(2).players.contains(1), r.expected);

    const auto toA = f.sent(1);
    if (r.shown == r.expected) {
      EXPECT_TRUE(toA.empty());
    } else if (r.expected) {
      ASSERT_GE(toA.size(), 2u);
      EXPECT_EQ(headerOf(toA.front()), (seen{characterMessage, characterIdentity, 2}));
      EXPECT_EQ(headerOf(toA.back()), (seen{characterReadyMessage, characterIdentity, 2}));
    } else {
      EXPECT_EQ(headers(toA), (std::vector<seen>{{removalMessage, characterIdentity, 2}}));
    }
  }
}

// A moving player is shown where its movement has taken it by now; the live
// character stays where the last movement step left it.
TEST(PlayerInterest, ASnapshotShowsAMovingPlayerWhereItIsNow) {
  testing_session::movementZone z;
  z.add(1);
  character& mover = z.add(2);
  ASSERT_TRUE(action(z.tables(), mover, 1));  // walks forward
  const vec3 before = mover.position;
  z.clk.advance(std::chrono::seconds(1));
  const wallTime now = z.clk.wallNow();
  character advanced = mover;
  advanceMovement(z.tables(), advanced, now);
  ASSERT_GT(std::abs(advanced.position[2] - before[2]), 1);

  packedMessages snapshot;
  playerSnapshot(*z.zone, *z.client(1), mover, now, snapshot);
  const auto messages = snapshot.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(headerOf(messages.front()), (seen{characterMessage, characterIdentity, 2}));
  // The body's z field: leading byte, flags, playfield, x, y, then z·8.
  const std::uint16_t packedZ = getU16(messages.front(), messageHeaderSize + 13);
  EXPECT_EQ(packedZ, static_cast<std::uint16_t>(static_cast<std::int32_t>(advanced.position[2] * 8)));
  EXPECT_EQ(mover.position, before);
}

// Whatever the motion state, a snapshot's character message is the one of a
// copy advanced to now (a follower's not advanced: the follow step places
// it), and the character shown is left as it was.
TEST(PlayerInterest, ASnapshotShowsTheCharacterAdvancedToNow) {
  struct row {
    const char* name;
    std::function<void(testing_session::movementZone&, character&)> setUp;
  } cases[] = {
      {"standing, timed", [](auto&, character&) {}},
      {"no movement yet", [](auto&, character& c) { c.movement.reset(); }},
      {"movement not timed", [](auto&, character& c) { movementOf(c).updatedAt = {}; }},
      {"movement not prepared", [](auto&, character& c) { movementOf(c).components[0] = modeUnprepared; }},
      {"walking", [](auto& z, character& c) { ASSERT_TRUE(action(z.tables(), c, 1)); }},
      {"turning", [](auto&, character& c) { movementOf(c).turn = 1; }},
      {"following",
       [](auto& z, character& c) {
         ASSERT_TRUE(action(z.tables(), c, 1));
         c.followTarget = 1;
       }},
      {"standing above the outdoor ceiling", [](auto&, character& c) { c.position[1] = heightCeiling + 40; }},
      {"standing above the ceiling indoors",
       [](auto& z, character& c) {
         c.playfield = testing_session::indoors;
         c.position[1] = heightCeiling + 40;
         prepare(z.tables(), movementOf(c), c, z.clk.wallNow());
       }},
      {"sitting",
       [](auto& z, character& c) {
         c.sitting = true;
         movementOf(c).components[0] = modeUnprepared;
         prepare(z.tables(), movementOf(c), c, z.clk.wallNow());
       }},
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(r.name);
    testing_session::movementZone z;
    z.add(1);
    character& shown = z.add(2);
    r.setUp(z, shown);
    z.clk.advance(std::chrono::seconds(1));
    const wallTime now = z.clk.wallNow();
    const character before = shown;
    character advanced = shown;
    if (advanced.followTarget == 0) advanceMovement(z.tables(), advanced, now);

    packedMessages snapshot;
    playerSnapshot(*z.zone, *z.client(1), shown, now, snapshot);
    ASSERT_FALSE(snapshot.empty());
    const auto bytes = snapshot[0];
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), characterPacket(*z.zone, advanced));
    EXPECT_EQ(shown.position, before.position);
    EXPECT_EQ(shown.movement.get() != nullptr, before.movement.get() != nullptr);
    if (shown.movement) {
      EXPECT_EQ(shown.movement->updatedAt, before.movement->updatedAt);
    }
  }
}

TEST(PlayerInterest, ManyPlayersAcrossCellsMatchAllPairs) {
  interestZone f;
  // A lattice 50 units apart across cell borders, each player seeing those
  // within 180 and nobody else.
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 12; ++j) {
      const std::uint32_t id = static_cast<std::uint32_t>(1 + i * 12 + j);
      f.addPlayer(id, {-300.0f + 50.0f * static_cast<float>(i), 0, -300.0f + 50.0f * static_cast<float>(j)});
      ids.push_back(id);
    }
  }
  refreshPlayerInterest(*f.zone, f.now());
  for (std::uint32_t a : ids) {
    for (std::uint32_t b : ids) {
      if (a == b) continue;
      const vec3 pa = f.player(a).position, pb = f.player(b).position;
      const double d2 = (pa[0] - pb[0]) * (pa[0] - pb[0]) + (pa[2] - pb[2]) * (pa[2] - pb[2]);
      ASSERT_EQ(f.client(a).players.contains(b), d2 <= 180.0 * 180.0) << a << " " << b;
    }
  }
}

// The refresh over the viewer index judges only what moved or changed; the
// same zone without the index looks at every pair. Both must send the same
// bytes to every client, round after round, and end with the same views:
// moves near and far, across cells and playfields, positions that are not a
// number, clients that stop being ready or start loading, views changed by
// others (a removal), players following others, leaves and new arrivals; and
// a broadcast about a character, a removal among them, reaches the same
// clients with the same bytes.
TEST(PlayerInterest, TheIndexedRefreshSendsWhatALookAtEveryPairSends) {
  interestZone all, indexed;
  std::mt19937 rng(5);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto spot = [&] { return vec3{static_cast<float>(pick(800) - 400), 0, static_cast<float>(pick(800) - 400)}; };
  std::vector<std::uint32_t> ids;
  std::uint32_t nextID = 1;
  const auto arrive = [&] {
    const std::uint32_t id = nextID++;
    const vec3 at = spot();
    all.addPlayer(id, at);
    indexed.addPlayer(id, at);
    attachViewer(indexed.zone->viewers, indexed.client(id));
    ids.push_back(id);
  };
  for (int i = 0; i < 40; ++i) arrive();
  ASSERT_TRUE(viewersComplete(*indexed.zone));
  ASSERT_FALSE(viewersComplete(*all.zone));

  const auto both = [&](const auto& change) {
    change(all);
    change(indexed);
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    for (int k = 0; k < 12; ++k) {
      const std::uint32_t id = ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
      const int what = pick(20);
      const vec3 to = spot();
      const vec3 step{static_cast<float>(pick(60) - 30), 0, static_cast<float>(pick(60) - 30)};
      const std::uint32_t other = ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
      both([&](interestZone& f) {
        character& c = f.player(id);
        worldClient& client = f.client(id);
        if (what < 8) {
          c.position = {c.position[0] + step[0], 0, c.position[2] + step[2]};
        } else if (what < 11) {
          c.position = to;
        } else if (what == 11) {
          c.playfield = c.playfield == here ? elsewhere : here;
        } else if (what == 12) {
          c.position[0] = c.position[0] == c.position[0] ? nan : 0.0f;
        } else if (what == 13) {
          client.ready = !client.ready;
        } else if (what == 14) {
          client.loading = !client.loading;
        } else if (what == 15) {
          client.players.erase(other);
        } else if (what == 16) {
          c.followTarget = other == id ? 0 : other;
        } else if (what == 17) {
          // A fight, told to whoever newly sees either side.
          c.fighting = other;
          f.zone->fighting[id] = f.zone->characters.at(id);
        } else if (what == 18) {
          c.fighting = 0;
          f.zone->fighting.erase(id);
        }
      });
    }
    if (round % 10 == 5) {
      // One leaves (the others still show it until the refresh), one arrives.
      const std::uint32_t gone = ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
      detachViewer(indexed.client(gone));
      both([&](interestZone& f) { f.zone->clients.erase(gone); });
      std::erase(ids, gone);
      arrive();
    }
    refreshPlayerInterest(*all.zone, all.now());
    refreshPlayerInterest(*indexed.zone, indexed.now());
    const std::uint32_t about = ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
    const std::uint32_t type = round % 3 == 0 ? removalMessage : characterMessage;
    const auto message = messagePacket(type, characterIdentity, about);
    both([&](interestZone& f) { broadcast(*f.zone, here, 0, message); });
    for (std::uint32_t id : ids) {
      SCOPED_TRACE(id);
      ASSERT_EQ(all.client(id).players.ids(), indexed.client(id).players.ids());
      ASSERT_EQ(all.sent(id), indexed.sent(id));
    }
  }
}

TEST(PlayerInterest, LeavingViewEndsAttacksAndFollowsBeforeTheRemoval) {
  interestZone f;
  f.addPlayer(1, {0, 0, 0});
  auto departing = f.addPlayer(2, {300, 0, 0});
  auto fighter = f.addPlayer(3, {10, 0, 0});
  f.pair(1, 2);
  f.pair(1, 3);
  // The client's own character and a player it sees follow the departing
  // player; an NPC it sees and one it does not attack it.
  f.player(1).followTarget = 2;
  fighter->followTarget = 2;
  fighter->fighting = 2;
  auto seenNPC = f.addNPC(1'000'001, {5, 0, 5});
  auto unseenNPC = f.addNPC(1'000'002, {250, 0, 0});
  seenNPC->fighting = 2;
  unseenNPC->fighting = 2;
  f.client(1).npcs.insert(seenNPC->id);
  for (auto c : {fighter, seenNPC, unseenNPC}) f.zone->fighting[c->id] = c;
  f.client(1).absorbedBonuses[2] = {5, 5};

  refreshPlayerInterest(*f.zone, f.now());
  const auto toA = f.sent(1);
  EXPECT_EQ(headers(toA), (std::vector<seen>{
                              {stopAttack, characterIdentity, 3},
                              {stopAttack, characterIdentity, seenNPC->id},
                              {followMessage, characterIdentity, 1},
                              {followMessage, characterIdentity, 3},
                              {removalMessage, characterIdentity, 2},
                          }));
  ASSERT_EQ(toA.size(), 5u);
  EXPECT_EQ(getU32(toA[0], messageHeaderSize), 1u);
  EXPECT_EQ(toA[2], playerFollowPacket(1, 0));
  EXPECT_EQ(toA[3], playerFollowPacket(3, 0));
  EXPECT_FALSE(f.client(1).players.contains(2));
  EXPECT_FALSE(f.client(1).absorbedBonuses.contains(2));
}

// The departing player's pets that follow it stop following on the screens
// that show them, in id order, before the removal; so do pets it left behind
// when it left the zone.
TEST(PlayerInterest, LeavingViewEndsTheFollowOfThePetsThatFollowThePlayer) {
  for (const bool ownerLeftTheZone : {false, true}) {
    SCOPED_TRACE(ownerLeftTheZone);
    interestZone f;
    f.addPlayer(1, {0, 0, 0});
    auto departing = f.addPlayer(2, {300, 0, 0});
    f.pair(1, 2);
    // Seen and following; seen and staying; unseen and following; seen and
    // following, of a lower id, owned by the departing player too.
    std::vector<std::shared_ptr<character>> pets;
    for (std::uint32_t id : {1'000'003u, 1'000'004u, 1'000'005u, 1'000'001u}) {
      auto pet = f.addNPC(id, {5, 0, 5});
      pet->pet = box<ownedPet>::of(ownedPet{.owner = 2});
      pet->followTarget = id == 1'000'004u ? 0 : 2;
      if (id != 1'000'005u) f.client(1).npcs.insert(id);
      departing->pets.insert(id);
      f.zone->petExpiry.push_back(pet);
      pets.push_back(pet);
    }
    if (ownerLeftTheZone) {
      f.zone->clients.erase(2);
      f.zone->characters.erase(2);
    }

    refreshPlayerInterest(*f.zone, f.now());
    const auto toA = f.sent(1);
    ASSERT_EQ(toA.size(), 3u);
    EXPECT_EQ(toA[0], petFollowPacket(*pets[3], 0));
    EXPECT_EQ(toA[1], petFollowPacket(*pets[0], 0));
    EXPECT_EQ(headerOf(toA[2]), (seen{removalMessage, characterIdentity, 2}));
  }
}

TEST(PlayerInterest, PlayersWhoseClientIsGoneOrNotReadyAreForgotten) {
  interestZone f;
  f.addPlayer(1, {0, 0, 0});
  f.addPlayer(2, {10, 0, 0});
  f.addPlayer(3, {20, 0, 0});
  f.pair(1, 2);
  f.pair(1, 3);
  f.zone->clients.erase(2);
  f.client(3).ready = false;
  refreshPlayerInterest(*f.zone, f.now());
  EXPECT_TRUE(f.client(1).players.empty());
  EXPECT_EQ(headers(f.sent(1)),
            (std::vector<seen>{{removalMessage, characterIdentity, 2}, {removalMessage, characterIdentity, 3}}));
}

TEST(PlayerInterest, ALoadingPlayerIsShownWithoutStatsGearOrNanos) {
  for (const bool loading : {true, false}) {
    SCOPED_TRACE(loading ? "loading" : "loaded");
    interestZone f;
    f.addPlayer(1, {0, 0, 0});
    auto shown = f.addPlayer(2, {50, 0, 0});
    f.client(2).loading = loading;
    shown->health = 0;
    f.client(1).absorbedBonuses[2] = {5, 5};

    refreshPlayerInterest(*f.zone, f.now());
    const auto toA = f.sent(1);
    ASSERT_FALSE(toA.empty());
    EXPECT_EQ(headerOf(toA.front()), (seen{characterMessage, characterIdentity, 2}));
    EXPECT_EQ(headerOf(toA.back()), (seen{characterReadyMessage, characterIdentity, 2}));
    EXPECT_EQ(hasType(toA, characterStatMessage), !loading);
    // The death message (character action 99) comes either way, last before
    // the ready message.
    const auto& death = toA[toA.size() - 2];
    EXPECT_EQ(headerOf(death), (seen{characterActionMessage, characterIdentity, 2}));
    EXPECT_EQ(getU32(death, messageHeaderSize), 99u);
    EXPECT_FALSE(f.client(1).absorbedBonuses.contains(2));
    // A loading client is shown to others but is not yet shown anyone.
    EXPECT_EQ(f.client(2).players.contains(1), !loading);
  }
}

TEST(PlayerInterest, ASnapshotShowsWhereAMovingPlayerIsNowLeavingItUnchanged) {
  interestZone f;
  f.addPlayer(1, {0, 0, 0});
  auto shown = f.addPlayer(2, {50, 0, 0});
  const character before = *shown;
  packedMessages snapshot;
  playerSnapshot(*f.zone, f.client(1), *shown, f.now(), snapshot);
  const auto messages = snapshot.messages();
  EXPECT_TRUE(f.client(1).players.contains(2));
  EXPECT_EQ(shown->position, before.position);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(headerOf(messages.back()), (seen{characterReadyMessage, characterIdentity, 2}));
}

// NPCs at a distance from the only player.
TEST(NPCInterest, DistanceTable) {
  struct row {
    const char* what;
    float x;
    bool shown;
    bool expected;
  };
  const row rows[] = {
      {"within 180 is shown", 180, false, true},     {"190 is not shown", 190, false, false},
      {"190 stays shown", 190, true, true},          {"exactly 200 stays shown", 200, true, true},
      {"beyond 200 is removed", 201, true, false},   {"a cell border lies between them", 2, false, true},
      {"not a number is removed", nan, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    interestZone f;
    f.addPlayer(1, {399, 0, 0});
    auto npc = f.addNPC(1'000'001, {399 + r.x, 0, 0});
    if (r.shown) f.client(1).npcs.insert(npc->id);
    const auto messages = updateNPCInterest(*f.zone, f.client(1), f.now());
    EXPECT_EQ(f.client(1).npcs.contains(npc->id), r.expected);
    if (r.shown == r.expected) {
      EXPECT_TRUE(messages.empty());
    }
  }
}

TEST(NPCInterest, ALiveNPCIsShownWithItsMessages) {
  interestZone f;
  f.addPlayer(1, {0, 0, 0});
  auto owner = f.addPlayer(2, {400, 0, 0});
  auto pet = f.addNPC(1'000'001, {10, 0, 0});
  pet->pet = box<ownedPet>::of(ownedPet{.owner = 2});
  pet->health = 0;
  auto talker = f.addNPC(1'000'002, {0, 0, 10});
  talker->npcDefinitionID = "4604/district/0/fixed/19";

  const auto messages = updateNPCInterest(*f.zone, f.client(1), f.now());
  const std::uint32_t action = characterActionMessage;
  EXPECT_EQ(headers(messages), (std::vector<seen>{
                                   {characterMessage, characterIdentity, pet->id},
                                   {petOwnerMessage, characterIdentity, owner->id},
                                   {characterStatMessage, characterIdentity, owner->id},  // the pet count
                                   {action, characterIdentity, pet->id},                  // its death
                                   {characterMessage, characterIdentity, talker->id},
                                   {characterStatMessage, characterIdentity, talker->id},
                               }));
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(getU32(messages[1], messageHeaderSize), characterIdentity);
  EXPECT_EQ(getU32(messages[1], messageHeaderSize + 4), pet->id);
  EXPECT_EQ(getU32(messages[2], messageHeaderSize), 251u);
  EXPECT_EQ(getU32(messages[3], messageHeaderSize), 99u);
  EXPECT_EQ(getU32(messages[5], messageHeaderSize), 768u);
  EXPECT_EQ(getU32(messages[5], messageHeaderSize + 4), 1u);
  EXPECT_EQ(f.client(1).npcs, (std::set<std::uint32_t>{pet->id, talker->id}));
}

// A dead NPC is shown by its corpse message alone.
TEST(NPCInterest, ADeadNPCIsShownByItsCorpseAlone) {
  interestZone f;
  f.addPlayer(1, {0, 0, 0});
  auto dead = f.addNPC(1'000'001, {10, 0, 0});
  dead->health = 0;
  dead->corpse = box<npcCorpse>::of();
  const auto messages = updateNPCInterest(*f.zone, f.client(1), f.now());
  EXPECT_EQ(headers(messages), (std::vector<seen>{{0x4F474E05, 51050, dead->id}}));
  EXPECT_TRUE(f.client(1).npcs.contains(dead->id));
}

TEST(NPCInterest, LeavingViewRemovesCharacterAndCorpseAndEndsTheLoot) {
  interestZone f;
  f.addPlayer(1, {0, 0, 0});
  auto dead = f.addNPC(1'000'001, {300, 0, 0});
  dead->corpse = box<npcCorpse>::of();
  auto gone = f.addNPC(1'000'002, {10, 0, 0});
  auto elsewhereNPC = f.addNPC(1'000'003, {10, 0, 0}, elsewhere);
  // Removed from the zone, and so from the NPC index.
  f.zone->characters.erase(gone->id);
  f.zone->npcCells[npcCellOf(here, gone->position)].erase(gone->id);

  for (const std::uint32_t looted : {dead->id, gone->id}) {
    SCOPED_TRACE(looted);
    // A client of player 1 of its own, so each case starts alike.
    auto own = readyClient(1, nullptr, false);
    worldClient& client = *own;
    for (auto c : {dead, gone, elsewhereNPC}) client.npcs.insert(c->id);
    client.lootCorpse = looted;
    const auto messages = updateNPCInterest(*f.zone, client, f.now());
    EXPECT_EQ(headers(messages), (std::vector<seen>{
                                     {removalMessage, characterIdentity, dead->id},
                                     {removalMessage, corpseIdentity, dead->id},
                                     {removalMessage, characterIdentity, gone->id},
                                     {removalMessage, characterIdentity, elsewhereNPC->id},
                                 }));
    EXPECT_TRUE(client.npcs.empty());
    EXPECT_EQ(client.lootCorpse, 0u);
  }
}

TEST(NPCInterest, ANotYetReadyClientStillGetsTheNPCs) {
  interestZone f;
  f.addPlayer(1, {0, 0, 0});
  f.client(1).ready = false;
  auto npc = f.addNPC(1'000'001, {10, 0, 0});
  const auto messages = updateNPCInterest(*f.zone, f.client(1), f.now());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(headerOf(messages.front()), (seen{characterMessage, characterIdentity, npc->id}));
}

TEST(NPCActivity, StaysActiveUntil900SecondsAfterAPlayerWasNear) {
  interestZone f;
  auto player = f.addPlayer(1, {0, 0, 200.5f});
  auto npc = f.addNPC(1'000'001, {0, 0, 0});
  EXPECT_FALSE(npcActive(*f.zone, *npc, f.now()));  // nobody was ever near
  EXPECT_TRUE(f.zone->simulatedNPCs.empty());

  // Exactly 200 units, but not counted: still loading, not ready, elsewhere.
  player->position = {0, 0, 200};
  f.client(1).loading = true;
  EXPECT_FALSE(npcActive(*f.zone, *npc, f.now()));
  f.client(1).loading = false;
  f.client(1).ready = false;
  EXPECT_FALSE(npcActive(*f.zone, *npc, f.now()));
  f.client(1).ready = true;
  player->playfield = elsewhere;
  EXPECT_FALSE(npcActive(*f.zone, *npc, f.now()));
  player->playfield = here;

  const wallTime met = f.now();
  EXPECT_TRUE(npcActive(*f.zone, *npc, met));
  EXPECT_EQ(npc->npcActiveUntil, met + npcActiveTime);
  EXPECT_EQ(f.zone->simulatedNPCs.at(npc->id), npc);

  player->position = {200.5f, 0, 0};
  for (const auto& [later, active] : std::vector<std::pair<nanoseconds, bool>>{{std::chrono::seconds(899), true},
                                                                               {std::chrono::seconds(900), false}}) {
    EXPECT_EQ(npcActive(*f.zone, *npc, met + later), active);
  }
  player->position = {nan, 0, 0};
  EXPECT_FALSE(npcActive(*f.zone, *npc, met + std::chrono::seconds(901)));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// What a look at every pair decides for one client, kept here as the
// reference: the shown NPCs that leave (in id order), then the NPCs of the
// nine index cells that come (in the order the cells are walked).
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> npcViewByEveryPair(const server& zone,
                                                                                     const worldClient& client,
                                                                                     const vec3& at) {
  const auto self = zone.characters.at(client.id);
  const auto far = [&](const character& c, double range) {
    const double dx = static_cast<double>(c.position[0]) - at[0], dz = static_cast<double>(c.position[2]) - at[2];
    return !(dx * dx + dz * dz <= range);
  };
  std::vector<std::uint32_t> gone, come;
  std::set<std::uint32_t> kept;
  for (std::uint32_t id : client.npcs) {
    auto it = zone.characters.find(id);
    if (it == zone.characters.end() || !it->second || it->second->playfield != self->playfield ||
        far(*it->second, 200.0 * 200.0)) {
      gone.push_back(id);
    } else {
      kept.insert(id);
    }
  }
  nearbyNPCs(zone, self->playfield, at, [&](std::uint32_t id, const std::shared_ptr<character>& npc) {
    if (!kept.contains(id) && !far(*npc, 180.0 * 180.0)) come.push_back(id);
  });
  return {gone, come};
}

// Twin zones take the same random walks of players and NPCs; one brings each
// client's NPC view up to date on its own, the other refreshes them all at
// once keeping what it judged from one refresh to the next. Each client must
// be sent the same messages and shown the same NPCs, the ones a look at every
// pair decides.
TEST(NPCInterest, TheRefreshOfManyClientsShowsWhatALookAtEveryPairShows) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    interestZone each, batched;
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const auto coordinate = [&] {
      if (pick(8) == 0) return 200.0f * static_cast<float>(pick(5) - 2) + static_cast<float>(pick(3)) * 0.25f - 0.25f;
      return static_cast<float>(pick(900) - 450) + 0.5f;
    };
    const auto spot = [&] { return vec3{coordinate(), 0, coordinate()}; };
    const auto both = [&](const auto& change) {
      change(each);
      change(batched);
    };
    std::vector<std::uint32_t> players, npcs;
    for (std::uint32_t id = 1; id <= 24; ++id) {
      const vec3 at = spot();
      both([&](interestZone& f) { f.addPlayer(id, at); });
      attachViewer(batched.zone->viewers, batched.client(id));
      players.push_back(id);
    }
    const auto spawn = [&](std::uint32_t id, vec3 at) {
      both([&](interestZone& f) {
        auto c = std::make_shared<character>();
        c->id = id;
        c->npc = true;
        c->playfield = here;
        c->position = at;
        c->rotation = {0, 0, 0, 1};
        c->health = 100;
        addNPC(*f.zone, c);
      });
    };
    for (std::uint32_t n = 0; n < 80; ++n) {
      spawn(1'000'000 + n, spot());
      npcs.push_back(1'000'000 + n);
    }

    for (int round = 0; round < 80; ++round) {
      SCOPED_TRACE(round);
      for (int k = pick(10); k > 0; --k) {
        const std::uint32_t player = players[static_cast<std::size_t>(pick(static_cast<int>(players.size())))];
        const std::uint32_t npc = npcs[static_cast<std::size_t>(pick(static_cast<int>(npcs.size())))];
        const int what = pick(16);
        const vec3 to = spot();
        const vec3 step{static_cast<float>(pick(41) - 20), 0, static_cast<float>(pick(41) - 20)};
        both([&](interestZone& f) {
          character& p = f.player(player);
          worldClient& client = f.client(player);
          auto n = f.zone->characters.find(npc);
          switch (what) {
            case 0:
              p.position = {p.position[0] + step[0], 0, p.position[2] + step[2]};
              break;
            case 1:
              p.position = to;
              break;
            case 2:
              p.playfield = p.playfield == here ? elsewhere : here;
              break;
            case 3:
              client.loading = !client.loading;
              break;
            case 4:  // something else forgets an NPC the client shows
              if (!client.npcs.empty()) client.npcs.erase(*client.npcs.begin());
              break;
            case 5:
            case 6:
            case 7:  // an NPC walks a little and is refiled
              if (n != f.zone->characters.end()) {
                n->second->position = {n->second->position[0] + step[0], 0, n->second->position[2] + step[2]};
                indexNPC(*f.zone, n->second);
              }
              break;
            case 8:  // an NPC moves and is not refiled yet
              if (n != f.zone->characters.end()) n->second->position = to;
              break;
            case 9:  // an NPC's record is replaced, refiled or not
              if (n != f.zone->characters.end()) {
                auto copy = std::make_shared<character>(*n->second);
                n->second = copy;
                if (round % 2 == 0) indexNPC(*f.zone, copy);
              }
              break;
            case 10:  // an NPC leaves the zone, or comes back
              if (n != f.zone->characters.end()) {
                removeNPC(*f.zone, npc);
              } else {
                auto c = std::make_shared<character>();
                c->id = npc;
                c->npc = true;
                c->playfield = here;
                c->position = to;
                c->rotation = {0, 0, 0, 1};
                c->health = 100;
                addNPC(*f.zone, c);
              }
              break;
            case 11:  // an NPC dies and leaves a corpse
              if (n != f.zone->characters.end() && !n->second->corpse) {
                n->second->health = 0;
                n->second->corpse = box<npcCorpse>::of(npcCorpse{});
              }
              break;
            case 12:  // an NPC changes playfield and is refiled
              if (n != f.zone->characters.end()) {
                n->second->playfield = n->second->playfield == here ? elsewhere : here;
                indexNPC(*f.zone, n->second);
              }
              break;
            case 13:  // one client's view is brought up to date on its own (a join, a teleport)
              if (client.ready && !client.loading) (void)updateNPCInterest(*f.zone, client, f.now());
              break;
            default:
              break;
          }
        });
      }
      both([&](interestZone& f) { f.clk.advance(std::chrono::milliseconds(250)); });

      std::vector<std::shared_ptr<worldClient>> clients;
      std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> expected;
      for (std::uint32_t id : players) {
        auto client = batched.zone->clients.at(id);
        if (client->loading) continue;
        clients.push_back(client);
        const character& self = batched.player(id);
        expected.push_back(npcViewByEveryPair(*batched.zone, *client, self.position));
      }
      const auto views = updateNPCInterests(*batched.zone, clients, batched.now());
      ASSERT_EQ(views.size(), clients.size());
      for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::uint32_t id = clients[i]->id;
        SCOPED_TRACE(id);
        const auto messages = updateNPCInterest(*each.zone, each.client(id), each.now());
        ASSERT_EQ(views[i], messages);
        ASSERT_EQ(batched.client(id).npcs.ids(), each.client(id).npcs.ids());
        // The decisions of a look at every pair: the removals, then the additions.
        std::vector<std::uint32_t> removed, added;
        for (const auto& m : messages) {
          const seen h = headerOf(m);
          if (h.type == removalMessage && h.identityType == characterIdentity) removed.push_back(h.id);
          if ((h.type == characterMessage && h.identityType == characterIdentity && h.id >= 1'000'000) ||
              (h.type != removalMessage && h.identityType == corpseIdentity))
            added.push_back(h.id);
        }
        ASSERT_EQ(removed, expected[i].first);
        ASSERT_EQ(added, expected[i].second);
      }
    }
  }
}

// The same twin zones with fights and follows in play: NPCs fighting players
// and each other, players following NPCs, pets following NPCs. A client shown
// new NPCs by the refresh of many clients must be told the same fights and
// follows, in the same order, as when its view is brought up to date alone.
TEST(NPCInterest, TheRefreshOfManyClientsTellsTheFightsAndFollowsOfTheNewlySeen) {
  const std::uint32_t attack = headerOf(attackPacket(1, 2)).type;
  const std::uint32_t follow = headerOf(playerFollowPacket(1, 2)).type;
  std::size_t attacks = 0, follows = 0;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    interestZone each, batched;
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const auto spot = [&] {
      return vec3{static_cast<float>(pick(700) - 350) + 0.5f, 0, static_cast<float>(pick(700) - 350) + 0.5f};
    };
    const auto both = [&](const auto& change) {
      change(each);
      change(batched);
    };
    std::vector<std::uint32_t> players, npcs;
    for (std::uint32_t id = 1; id <= 12; ++id) {
      const vec3 at = spot();
      both([&](interestZone& f) { f.addPlayer(id, at); });
      attachViewer(batched.zone->viewers, batched.client(id));
      players.push_back(id);
    }
    for (std::uint32_t n = 0; n < 60; ++n) {
      const vec3 at = spot();
      // Entered as the zone enters them, so that a walk refiles them.
      both([&](interestZone& f) {
        auto c = std::make_shared<character>();
        c->id = 1'000'000 + n;
        c->npc = true;
        c->playfield = here;
        c->position = at;
        c->rotation = {0, 0, 0, 1};
        c->health = 100;
        addNPC(*f.zone, c);
      });
      npcs.push_back(1'000'000 + n);
    }
    const auto anyOf = [&](const std::vector<std::uint32_t>& ids) {
      return ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
    };
    // Fights: NPCs at players and at each other, players at NPCs.
    for (int k = 0; k < 30; ++k) {
      const std::uint32_t fighter = k % 3 == 2 ? anyOf(players) : anyOf(npcs);
      const std::uint32_t target = k % 3 == 0 ? anyOf(players) : anyOf(npcs);
      if (fighter == target) continue;
      both([&](interestZone& f) {
        auto c = f.zone->characters.at(fighter);
        c->fighting = target;
        f.zone->fighting[fighter] = c;
      });
    }
    // Follows: a third of the players follow an NPC; some NPCs are pets that
    // follow another NPC.
    for (std::size_t i = 0; i < players.size(); i += 3) {
      const std::uint32_t target = anyOf(npcs);
      both([&](interestZone& f) { f.player(players[i]).followTarget = target; });
    }
    for (int k = 0; k < 10; ++k) {
      const std::uint32_t pet = anyOf(npcs), leader = anyOf(npcs), owner = anyOf(players);
      if (pet == leader) continue;
      both([&](interestZone& f) {
        auto c = f.zone->characters.at(pet);
        c->pet = box<ownedPet>::of(ownedPet{.owner = owner});
        c->followTarget = leader;
      });
    }

    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(round);
      for (int k = pick(8); k > 0; --k) {
        const std::uint32_t player = anyOf(players), npc = anyOf(npcs);
        const int what = pick(4);
        const vec3 to = spot();
        const vec3 step{static_cast<float>(pick(81) - 40), 0, static_cast<float>(pick(81) - 40)};
        both([&](interestZone& f) {
          character& p = f.player(player);
          auto& n = f.zone->characters.at(npc);
          switch (what) {
            case 0:
              p.position = to;
              break;
            case 1:
              p.position = {p.position[0] + step[0], 0, p.position[2] + step[2]};
              break;
            default:  // an NPC walks and is refiled
              n->position = {n->position[0] + step[0], 0, n->position[2] + step[2]};
              indexNPC(*f.zone, n);
              break;
          }
        });
      }
      both([&](interestZone& f) { f.clk.advance(std::chrono::milliseconds(250)); });
      std::vector<std::shared_ptr<worldClient>> clients;
      for (std::uint32_t id : players) clients.push_back(batched.zone->clients.at(id));
      const auto views = updateNPCInterests(*batched.zone, clients, batched.now());
      ASSERT_EQ(views.size(), clients.size());
      for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::uint32_t id = clients[i]->id;
        SCOPED_TRACE(id);
        const auto messages = updateNPCInterest(*each.zone, each.client(id), each.now());
        ASSERT_EQ(views[i], messages);
        for (const auto& m : messages) {
          attacks += headerOf(m).type == attack;
          follows += headerOf(m).type == follow;
        }
      }
    }
  }
  // The walks did show fights and follows.
  EXPECT_GT(attacks, 0u);
  EXPECT_GT(follows, 0u);
}

}  // namespace
}  // namespace qv
