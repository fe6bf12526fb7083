// The outbox of one zone operation: who it addresses, the order and the
// failure of one receiver, and the fights a client is shown.
#include "world/combat_outbox.hpp"
#include "world/output.hpp"

#include "protocol/bytes.hpp"
#include "protocol/combat_packets.hpp"
#include "protocol/message_packet.hpp"
#include "support/scripted_conn.hpp"
#include "support/test_zone.hpp"

#include "runtime_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <utility>

namespace qv {
namespace {

using testing::scriptedConn;

constexpr std::uint32_t here = 100;
constexpr std::uint32_t elsewhere = 200;
constexpr std::uint32_t npcA = 1'000'001;

// A connection whose `failAt`-th write (counted from 1) and every later one fails.
class failingConn final : public netConn {
 public:
  explicit failingConn(int failAt) : failAt_(failAt) {}
  awaitable<result<std::size_t>> read(std::span<std::uint8_t>) override { co_return fail(endOfStream()); }
  awaitable<error> write(std::span<const std::uint8_t> data) override {
    if (++writes_ >= failAt_) co_return error("broken pipe");
    written_.insert(written_.end(), data.begin(), data.end());
    co_return error{};
  }
  void close() override { closed_ = true; }
  netAddress remoteAddress() const override { return {"10.0.0.9", 1}; }
  netAddress localAddress() const override { return {"127.0.0.1", 7501}; }
  std::vector<std::uint8_t> written_;
  std::atomic<bool> closed_ = false;

 private:
  int failAt_;
  int writes_ = 0;
};

struct outboxFixture : testing::testZone {
  character& addCharacter(std::uint32_t id, std::uint32_t playfield = here) {
    return testZone::addCharacter(id, playfield);
  }
  worldClient& add(std::uint32_t id, std::uint32_t playfield = here, bool target = false) {
    addCharacter(id, playfield);
    return connect(id, target);
  }
};

std::vector<std::uint8_t> numbered(std::uint32_t n) {
  const std::vector<std::uint8_t> body{0, 0, 0, static_cast<std::uint8_t>(n)};
  return messagePacket(0x11223344, 40016, here, body);
}

std::vector<std::uint8_t> stamped(std::vector<std::uint8_t> p, std::uint32_t receiver) {
  putU32(p, receiverOffset, receiver);
  return p;
}

TEST(CombatOutbox, AMessageAboutTwoCharactersReachesOnlyThoseWhoKnowBothOnTheirPlayfield) {
  outboxFixture f;
  f.add(1);                              // player A itself, sees B
  f.add(2).players.insert(1);            // player B, sees A
  f.add(3).players = {1, 2};             // sees both
  f.add(4).players = {1};                // sees only A
  f.add(5, elsewhere).players = {1, 2};  // still lists both, in another playfield
  f.add(6).players = {1, 2};
  f.zone->clients.at(6)->ready = false;  // not in the game
  f.zone->clients.at(1)->players = {2};
  f.add(7).npcs = {npcA};
  f.addCharacter(npcA);
  f.zone->clients.at(7)->players = {1};

  combatOutbox outbox;
  queueCombat(*f.zone, outbox, f.player(1), f.player(2), {numbered(1), numbered(2)});
  queueCombat(*f.zone, outbox, f.player(npcA), f.player(1), {numbered(3)});  // the NPC attacks A
  queueCombat(*f.zone, outbox, f.player(2), f.player(2), {numbered(4)});     // about B alone
  sendCombatUpdates(*f.zone, outbox);
  EXPECT_TRUE(outbox.empty());

  const auto want = [](std::uint32_t receiver, std::vector<std::uint32_t> ns) {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto n : ns) out.push_back(stamped(numbered(n), receiver));
    return out;
  };
  EXPECT_EQ(f.received(1), want(1, {1, 2, 4}));
  EXPECT_EQ(f.received(2), want(2, {1, 2, 4}));
  EXPECT_EQ(f.received(3), want(3, {1, 2, 4}));
  EXPECT_EQ(f.received(4), want(4, {}));
  EXPECT_EQ(f.received(5), want(5, {}));
  EXPECT_EQ(f.received(6), want(6, {}));
  EXPECT_EQ(f.received(7), want(7, {3}));
}

// The fan-out over the viewer index keeps where the zone's tables hold each
// viewer's client and character from one message to the next: whatever the
// tables do in between, every client gets what the walk over all clients
// gives. One outbox takes messages between the changes; a second one after.
TEST(CombatOutbox, TheViewerFanOutFollowsTheZoneTablesBetweenMessages) {
  constexpr std::uint32_t npcB = 1'000'002;
  outboxFixture scan, indexed;
  for (outboxFixture* f : {&scan, &indexed}) {
    f->addCharacter(npcA);
    f->addCharacter(npcB);
    for (std::uint32_t id = 1; id <= 7; ++id) {
      worldClient& c = f->add(id);
      c.npcs = {npcA, npcB};
      if (id != 1) c.players = {1};
    }
    f->client(2).npcs = {npcA};  // not npcB
  }
  for (std::uint32_t id = 1; id <= 7; ++id) attachViewer(indexed.zone->viewers, indexed.client(id));
  ASSERT_TRUE(viewersComplete(*indexed.zone));
  ASSERT_FALSE(viewersComplete(*scan.zone));

  std::uint32_t n = 0;
  const auto messages = [&](combatOutbox& outbox, outboxFixture& f) {
    queueCombat(*f.zone, outbox, f.player(npcA), f.player(1), {numbered(n)});
    queueCombat(*f.zone, outbox, f.player(npcA), f.player(npcB), {numbered(n + 1)});
    queueCombat(*f.zone, outbox, f.player(npcA), f.player(npcA), {numbered(n + 2), numbered(n + 3)});
    queueCombat(*f.zone, outbox, f.player(1), f.player(npcA), {numbered(n + 4)});
  };
  // Each change is made to both zones; then both queue the same messages.
  const std::vector<std::pair<const char*, std::function<void(outboxFixture&, bool)>>> changes = {
      {"nothing yet", [](outboxFixture&, bool) {}},
      {"a viewer's character leaves the table", [](outboxFixture& f, bool) { f.zone->characters.erase(3); }},
      {"a viewer's character is replaced in place by one elsewhere",
       [](outboxFixture& f, bool) {
         auto moved = std::make_shared<character>(f.player(4));
         moved->playfield = elsewhere;
         f.zone->characters.find(4)->second = moved;
       }},
      {"a client is replaced by a new one under its id",
       [](outboxFixture& f, bool attach) {
         if (attach) detachViewer(f.client(5));
         worldClient& fresh = f.connect(5);
         fresh.npcs = {npcA};
         if (attach) attachViewer(f.zone->viewers, fresh);
       }},
      {"a client leaves and another takes its slot",
       [](outboxFixture& f, bool attach) {
         if (attach) detachViewer(f.client(6));
         f.zone->clients.erase(6);
         worldClient& joined = f.add(8);
         joined.npcs = {npcA, npcB};
         joined.players = {1};
         if (attach) attachViewer(f.zone->viewers, joined);
       }},
      {"a viewer leaves the game", [](outboxFixture& f, bool) { f.client(2).ready = false; }},
      {"a viewer forgets the second character", [](outboxFixture& f, bool) { f.client(7).npcs.erase(npcB); }},
  };
  combatOutbox first[2];
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change(scan, false);
    change(indexed, true);
    ASSERT_TRUE(viewersComplete(*indexed.zone));
    messages(first[0], scan);
    messages(first[1], indexed);
    n += 5;
  }
  sendCombatUpdates(*scan.zone, first[0]);
  sendCombatUpdates(*indexed.zone, first[1]);
  combatOutbox second[2];
  messages(second[0], scan);
  messages(second[1], indexed);
  sendCombatUpdates(*scan.zone, second[0]);
  sendCombatUpdates(*indexed.zone, second[1]);

  for (std::uint32_t id : {1u, 2u, 3u, 4u, 5u, 7u, 8u}) {
    EXPECT_EQ(indexed.received(id), scan.received(id)) << id;
  }
  // What the changes did, seen from a few receivers.
  EXPECT_EQ(indexed.received(1).size(), 5u * 8) << "the first player, every packet of the eight rounds";
  EXPECT_EQ(indexed.received(3).size(), 5u) << "nothing once its character left";
  EXPECT_EQ(indexed.received(4).size(), 5u * 2) << "nothing once its character stood elsewhere";
  EXPECT_EQ(indexed.received(7).size(), 5u * 6 + 4 * 2) << "the fights with the NPC it forgot no more";
  EXPECT_EQ(indexed.received(8).size(), 5u * 4) << "every packet from its join on";
}

// A client's packets queued for it alone and those queued for a
// character's viewers reach it in the order they were queued, whether the
// zone's index holds every client (the viewers' packets then go once for
// all of them) or not, inside a batching scope or outside: each client gets
// what sending it each packet directly, in that order, would give, also
// when part of them came from another outbox moved behind.
TEST(CombatOutbox, AClientsOwnPacketsAndItsViewersPacketsKeepTheOrderQueued) {
  // A row queues numbered packets: about a character (and a second one) for
  // whoever knows them, or the same packets, shared, to clients one by one.
  struct row {
    const char* what;
    std::uint32_t about = 0, second = 0;  // 0: to `to` alone
    std::vector<std::uint32_t> to;        // the receivers, in the order told
    int packets = 1;
  };
  const std::vector<row> rows = {
      {"about player 1: itself and its viewers", 1, 1, {1, 2, 3, 4, 5}},
      {"to client 2 alone", 0, 0, {2}},
      {"one packet to 3, then the same to 2 (a newcomer's snapshot)", 0, 0, {3, 2}},
      {"the NPC attacks player 1: those who know both", npcA, 1, {1, 5}},
      {"two packets to 4 (later layout), then the same to 2", 0, 0, {4, 2}, 2},
      {"about player 1, two packets", 1, 1, {1, 2, 3, 4, 5}, 2},
      {"to 1 alone, then 5 alone", 0, 0, {1}},
      {"to 5 alone", 0, 0, {5}},
      {"player 1 attacks the NPC", 1, npcA, {1, 5}},
      {"to 2 and 4", 0, 0, {2, 4}},
  };
  for (const bool indexed : {false, true}) {
    for (const bool scoped : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "indexed " << indexed << ", in a scope " << scoped);
      outboxFixture f, direct;
      for (outboxFixture* z : {&f, &direct}) {
        z->addCharacter(npcA);
        z->add(1).npcs = {npcA};
        z->add(2).players = {1};
        z->add(3).players = {1};
        z->add(4, here, true).players = {1};
        worldClient& five = z->add(5);
        five.players = {1};
        five.npcs = {npcA};
      }
      if (indexed) {
        for (std::uint32_t id = 1; id <= 5; ++id) attachViewer(f.zone->viewers, f.client(id));
        ASSERT_TRUE(viewersComplete(*f.zone));
      }
      std::optional<fanoutScope> scope;
      if (scoped) scope.emplace(*f.zone);
      combatOutbox outbox;
      std::uint32_t n = 0;
      for (std::size_t k = 0; k < rows.size(); ++k) {
        const row& r = rows[k];
        // Every other row goes through an outbox of its own, moved behind.
        combatOutbox own;
        combatOutbox& into = k % 2 == 0 ? outbox : own;
        gameMessages packets;
        for (int i = 0; i < r.packets; ++i) packets.push_back(numbered(++n));
        for (std::uint32_t id : r.to) {
          for (const auto& p : packets)
            ASSERT_FALSE(send(direct.client(id), p, direct.zone->clock->wallNow())) << r.what;
        }
        if (r.about != 0) {
          queueCombat(*f.zone, into, f.player(r.about), f.player(r.second), packets);
        } else {
          std::vector<sharedPacket> shared;
          for (auto& p : packets) shared.push_back(sharePacket(std::move(p)));
          for (std::uint32_t id : r.to) {
            for (const auto& p : shared) queuePacket(into, f.zone->clients.at(id), p);
          }
        }
        if (&into == &own) queueOutbox(outbox, std::move(own));
      }
      sendCombatUpdates(*f.zone, outbox);
      scope.reset();
      for (std::uint32_t id = 1; id <= 5; ++id) {
        EXPECT_EQ(f.received(id), direct.received(id)) << "client " << id;
        EXPECT_TRUE(f.client(id).ready) << "client " << id;
      }
    }
  }
}

// A message about a character is queued once, with the slots of the viewers
// it goes to, however many there are; each viewer's share of it can still be
// read and taken, and a slot another client takes over while the outbox
// fills keeps the earlier packets for the client they were queued for.
TEST(CombatOutbox, AMessageForAViewerSetIsQueuedOnceAndStillBelongsToEachViewer) {
  constexpr std::uint32_t viewers = 200;
  outboxFixture f;
  f.add(1);
  for (std::uint32_t id = 2; id <= viewers + 1; ++id) f.add(id).players = {1};
  for (std::uint32_t id = 1; id <= viewers + 1; ++id) attachViewer(f.zone->viewers, f.client(id));

  combatOutbox outbox;
  queueCombat(*f.zone, outbox, f.player(1), f.player(1), {numbered(1), numbered(2)});
  ASSERT_EQ(outbox.entries.size(), 1u) << "one entry for every receiver";
  EXPECT_EQ(outbox.packets.size(), 2u);
  EXPECT_EQ(queuedFor(outbox, f.client(1)).size(), 2u) << "the character itself";
  EXPECT_EQ(queuedFor(outbox, f.client(viewers + 1)).size(), 2u);

  // The second viewer's share is taken (an answer's own packets go after it).
  const std::vector<sharedPacket> taken = takeQueued(outbox, f.client(3));
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(*taken[1], numbered(2));
  EXPECT_TRUE(queuedFor(outbox, f.client(3)).empty());

  // Client 4 leaves; a newcomer takes its slot before the next message.
  const std::uint32_t slot = f.client(4).viewerSlot;
  const std::shared_ptr<worldClient> left = f.zone->clients.at(4);
  detachViewer(*left);
  f.zone->clients.erase(4);
  worldClient& newcomer = f.add(500);
  newcomer.players = {1};
  attachViewer(f.zone->viewers, newcomer);
  ASSERT_EQ(newcomer.viewerSlot, slot);
  queueCombat(*f.zone, outbox, f.player(1), f.player(1), {numbered(3)});
  EXPECT_EQ(queuedFor(outbox, *left).size(), 2u);
  EXPECT_EQ(queuedFor(outbox, newcomer).size(), 1u);

  // Another outbox's packets go after these, in their order.
  combatOutbox more;
  queuePacket(more, f.zone->clients.at(2), sharePacket(numbered(4)));
  queueCombat(*f.zone, more, f.player(1), f.player(1), {numbered(5)});
  queueOutbox(outbox, std::move(more));
  EXPECT_TRUE(more.empty());

  {
    const fanoutScope scope(*f.zone);
    sendCombatUpdates(*f.zone, outbox);
    ASSERT_TRUE(f.zone->viewers.fanout.batch);
    EXPECT_EQ(f.zone->viewers.fanout.batch->size(), 5u)
        << "each packet once for its viewers, and the one for client 2 alone";
  }
  const auto want = [](std::uint32_t receiver, std::vector<std::uint32_t> ns) {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto n : ns) out.push_back(stamped(numbered(n), receiver));
    return out;
  };
  EXPECT_EQ(f.received(1), want(1, {1, 2, 3, 5}));
  EXPECT_EQ(f.received(2), want(2, {1, 2, 3, 4, 5}));
  EXPECT_EQ(f.received(3), want(3, {3, 5}));
  EXPECT_EQ(splitPackets(f.conns.at(4)->written()), want(4, {1, 2})) << "the client that left, as queued";
  EXPECT_EQ(f.received(500), want(500, {3, 5}));
  EXPECT_EQ(f.received(viewers + 1), want(viewers + 1, {1, 2, 3, 5}));
}

TEST(CombatOutbox, ALaterLayoutClientGetsEachMessageAsADirectSendWouldGiveIt) {
  outboxFixture f;
  f.add(1);
  f.add(2, here, true).players = {1};
  f.add(3, here, true).players = {1};
  f.add(4).players = {1};

  combatOutbox outbox;
  queueCombat(*f.zone, outbox, f.player(1), f.player(1), {numbered(1), numbered(2)});
  sendCombatUpdates(*f.zone, outbox);
  for (std::uint32_t n : {1u, 2u}) {
    for (std::uint32_t id : {2u, 3u})
      ASSERT_FALSE(send(*f.zone->clients.at(id), numbered(n), f.zone->clock->wallNow()));
  }

  for (std::uint32_t id : {2u, 3u}) {
    SCOPED_TRACE(id);
    const auto got = f.received(id);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], got[2]) << "the outbox translates as a send does";
    EXPECT_EQ(got[1], got[3]);
    EXPECT_NE(got[0], stamped(numbered(1), id)) << "not the classic layout";
  }
  EXPECT_EQ(f.received(4), (std::vector<std::vector<std::uint8_t>>{stamped(numbered(1), 4), stamped(numbered(2), 4)}));
}

TEST(CombatOutbox, AFailedSendStopsThatClientOnlyAndIsLoggedOnce) {
  logCapture log("combat_outbox");
  outboxFixture f;
  f.add(1).players = {2};
  f.add(2).players = {1};
  auto broken = std::make_shared<failingConn>(2);
  f.zone->clients.at(2)->conn = broken;
  f.add(3).players = {1, 2};

  combatOutbox outbox;
  queueCombat(*f.zone, outbox, f.player(1), f.player(1), {numbered(1), numbered(2), numbered(3)});
  sendCombatUpdates(*f.zone, outbox);

  for (std::uint32_t id : {1u, 3u}) {
    EXPECT_EQ(f.received(id).size(), 3u) << id;
    EXPECT_TRUE(f.zone->clients.at(id)->ready) << id;
  }
  EXPECT_EQ(splitPackets(broken->written_), std::vector<std::vector<std::uint8_t>>{stamped(numbered(1), 2)});
  EXPECT_FALSE(f.zone->clients.at(2)->ready);
  EXPECT_TRUE(broken->closed_);

  // A client that already lost `ready` in this call is not logged again.
  queueCombat(*f.zone, outbox, f.player(1), f.player(1), {numbered(4)});
  queuePacket(outbox, f.zone->clients.at(2), std::make_shared<const std::vector<std::uint8_t>>(numbered(5)));
  sendCombatUpdates(*f.zone, outbox);
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Combat: "); }),
            1)
      << ::testing::PrintToString(lines);
}

// Inside a batching scope (a zone's drain or tick) the references go out at
// its end: a refused one is still logged under the step that sent it, and a
// client that was not ready is neither batched nor logged.
TEST(CombatOutbox, InABatchingScopeAFailureKeepsItsStepAndOnlyReadyClientsAreLogged) {
  logCapture log("combat_outbox_scope");
  outboxFixture f;
  f.add(1).players = {2, 3};
  f.add(2).players = {1};
  f.add(3).players = {1};
  for (std::uint32_t id = 1; id <= 3; ++id) attachViewer(f.zone->viewers, f.client(id));
  auto broken = std::make_shared<failingConn>(1), leaving = std::make_shared<failingConn>(1);
  f.zone->clients.at(2)->conn = broken;
  f.zone->clients.at(3)->conn = leaving;
  f.zone->clients.at(3)->ready = false;
  {
    const fanoutScope scope(*f.zone);
    combatOutbox outbox;
    queueCombat(*f.zone, outbox, f.player(1), f.player(1), {numbered(1)});
    queuePacket(outbox, f.zone->clients.at(3), sharePacket(numbered(2)));
    sendCombatUpdates(*f.zone, outbox, "Loot");
  }
  EXPECT_EQ(f.received(1), std::vector<std::vector<std::uint8_t>>{stamped(numbered(1), 1)});
  EXPECT_FALSE(f.zone->clients.at(2)->ready);
  EXPECT_TRUE(broken->closed_);
  EXPECT_TRUE(leaving->closed_);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("Loot: ")) << lines[0];
}

TEST(CombatOutbox, CombatInterestListsTheVisibleFightsTouchingTheNewlySeen) {
  outboxFixture f;
  worldClient& viewer = f.add(1);
  f.addCharacter(2);
  f.addCharacter(npcA);
  f.addCharacter(3);
  f.addCharacter(4, elsewhere);
  viewer.players = {2, 3, 4};
  viewer.npcs = {npcA};
  const auto fight = [&](std::uint32_t attacker, std::uint32_t target) {
    f.player(attacker).fighting = target;
    f.zone->fighting[attacker] = f.zone->characters.at(attacker);
  };
  fight(npcA, 2);  // seen by the viewer
  fight(3, 1);     // on the viewer itself
  fight(4, 2);     // the attacker stands elsewhere
  f.addCharacter(5);
  fight(5, npcA);  // the attacker is not seen
  f.addCharacter(1'000'002);
  fight(2, 1'000'002);  // the target NPC is not seen

  auto all = combatInterest(*f.zone, viewer);
  std::sort(all.begin(), all.end());
  std::vector<std::vector<std::uint8_t>> want{attackPacket(npcA, 2), attackPacket(3, 1)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);

  const std::set<std::uint32_t> newlyTarget{1};
  EXPECT_EQ(combatInterest(*f.zone, viewer, &newlyTarget),
            (std::vector<std::vector<std::uint8_t>>{attackPacket(3, 1)}));
  const std::set<std::uint32_t> neither{99};
  EXPECT_TRUE(combatInterest(*f.zone, viewer, &neither).empty());

  // The attack message: identity (50000, attacker), body 50000, target, 1.
  const auto p = attackPacket(npcA, 2);
  EXPECT_EQ(getU32(p, messageTypeOffset), attackMessage);
  EXPECT_EQ(getU32(p, identityInstanceOffset), npcA);
  EXPECT_EQ(getU16(p, 6), messageHeaderSize + 9);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + messageHeaderSize, p.end()),
            (std::vector<std::uint8_t>{0, 0, 0xC3, 0x50, 0, 0, 0, 2, 1, 0, 0, 0}));
}

}  // namespace
}  // namespace qv
