// Sending to clients of a zone and broadcasting to a playfield.
#include "world/output.hpp"

#include "npc/npc_types.hpp"
#include "protocol/bytes.hpp"
#include "protocol/later_layout.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/message_types.hpp"
#include "world/combat_outbox.hpp"
#include "support/scripted_conn.hpp"
#include "support/test_zone.hpp"

#include "runtime_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace qv {
namespace {

using testing::scriptedConn;

constexpr std::uint32_t outputHere = 100;
constexpr std::uint32_t outputElsewhere = 200;
constexpr std::uint32_t someNPC = 1'000'005;

struct zoneFixture : testing::testZone {
  // A player with a ready, connected client.
  worldClient& add(std::uint32_t id, std::uint32_t playfield = outputHere, bool target = false) {
    addCharacter(id, playfield);
    return connect(id, target);
  }
  std::vector<std::uint8_t> written(std::uint32_t id) { return conns.at(id)->written(); }
};

const std::vector<std::uint8_t> body = {1, 2, 3, 4, 5, 6};

TEST(Broadcast, EachReceiverFindsItsOwnIDAndTheSourceIsUnchanged) {
  zoneFixture f;
  f.add(1);
  f.add(2);
  f.add(3);                   // excluded
  f.add(4, outputElsewhere);  // on another playfield
  f.add(5).ready = false;     // not in the playfield yet
  const auto packet = messagePacket(0x11223344, 40016, outputHere, body);
  const auto before = packet;
  broadcast(*f.zone, outputHere, 3, packet);
  EXPECT_EQ(packet, before);
  for (std::uint32_t id : {1u, 2u}) {
    const auto got = f.written(id);
    ASSERT_EQ(got.size(), packet.size()) << id;
    EXPECT_EQ(getU32(got, 12), id);
    auto expected = packet;
    putU32(expected, 12, id);
    EXPECT_EQ(got, expected);
  }
  for (std::uint32_t id : {3u, 4u, 5u}) EXPECT_TRUE(f.written(id).empty()) << id;
}

TEST(Broadcast, LaterLayoutReceiversShareOneTranslation) {
  zoneFixture f;
  f.add(1, outputHere, true);
  f.add(2, outputHere, true);
  f.add(3);
  const auto packet = messagePacket(0x11223344, 40016, outputHere, body);
  const auto before = packet;
  int translations = 0;
  const packetTranslation counting = [&](std::span<const std::uint8_t> p) {
    ++translations;
    return targetPacket(p);
  };
  broadcast(*f.zone, outputHere, 0, packet, counting);
  EXPECT_EQ(translations, 1);
  EXPECT_EQ(packet, before);
  const auto translated = targetPacket(packet).value();
  for (std::uint32_t id : {1u, 2u}) {
    auto expected = translated;
    putU32(expected, 12, id);
    EXPECT_EQ(f.written(id), expected) << id;
  }
  auto classic = packet;
  putU32(classic, 12, 3);
  EXPECT_EQ(f.written(3), classic);
}

TEST(Broadcast, MessagesAboutACharacterReachOnlyThoseWhoSeeIt) {
  struct row {
    const char* name;
    std::uint32_t identityType;
    std::uint32_t instance;
    std::vector<std::uint32_t> receivers;
  };
  const row rows[] = {
      {"an NPC", characterIdentity, someNPC, {2}},
      {"a player, to itself and those who see it", characterIdentity, 1, {1, 3}},
      {"not a character", 40016, someNPC, {1, 2, 3, 4}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    zoneFixture f;
    f.add(1);
    f.add(2).npcs.insert(someNPC);
    f.add(3).players.insert(1);
    f.add(4);
    broadcast(*f.zone, outputHere, 0, messagePacket(0x11223344, r.identityType, r.instance, body));
    for (std::uint32_t id = 1; id <= 4; ++id) {
      const bool expected = std::find(r.receivers.begin(), r.receivers.end(), id) != r.receivers.end();
      EXPECT_EQ(!f.written(id).empty(), expected) << id;
    }
  }
}

TEST(Broadcast, TheRemovalOfASeenPlayerBecomesTheForgetPackets) {
  zoneFixture f;
  f.add(1);
  auto& watcher = f.add(2);
  watcher.players.insert(1);
  watcher.absorbedBonuses[1] = {10, 20};
  watcher.npcs.insert(someNPC);
  // An NPC the watcher sees and an unseen one attack player 1.
  for (std::uint32_t id : {someNPC, someNPC + 1}) {
    auto npc = std::make_shared<character>();
    npc->id = id;
    npc->npc = true;
    npc->fighting = 1;
    f.zone->fighting[id] = npc;
  }
  broadcast(*f.zone, outputHere, 1, messagePacket(removalMessage, characterIdentity, 1));
  const auto packets = splitPackets(f.written(2));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(getU32(packets[0], messageTypeOffset), 0x4A41203Eu);
  EXPECT_EQ(getU32(packets[0], identityInstanceOffset), someNPC);
  EXPECT_EQ(getU32(packets[0], messageHeaderSize), 1u);
  EXPECT_EQ(getU32(packets[1], messageTypeOffset), removalMessage);
  EXPECT_EQ(getU32(packets[1], identityInstanceOffset), 1u);
  EXPECT_EQ(getU32(packets[1], 12), 2u);
  EXPECT_FALSE(watcher.players.contains(1));
  EXPECT_FALSE(watcher.absorbedBonuses.contains(1));
  EXPECT_TRUE(watcher.ready);
}

TEST(Broadcast, TheRemovalOfAPlayerNobodyFightsOrFollowsIsTheSameMessageForEveryViewer) {
  // Over the viewer index and over the scan of every client alike.
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed);
    zoneFixture f;
    f.add(1);
    f.add(2);
    f.add(3, outputHere, true);  // later layout
    f.add(4);                    // its send fails
    f.add(5);                    // does not show player 1
    f.add(6, outputElsewhere);   // shows it from another playfield
    for (std::uint32_t id : {2u, 3u, 4u, 6u}) {
      f.client(id).players.insert(1);
      f.client(id).absorbedBonuses[1] = {10, 20};
    }
    f.client(2).players.insert(5);
    if (indexed) {
      for (std::uint32_t id = 1; id <= 6; ++id) attachViewer(f.zone->viewers, f.client(id));
      ASSERT_TRUE(viewersComplete(*f.zone));
    }
    f.conns.at(4)->close();
    broadcast(*f.zone, outputHere, 1, messagePacket(removalMessage, characterIdentity, 1));

    const auto removal = messagePacket(removalMessage, characterIdentity, 1);
    auto plain = removal;
    putU32(plain, 12, 2);
    EXPECT_EQ(f.written(2), plain);
    auto later = targetPacket(removal).value();
    putU32(later, 12, 3);
    EXPECT_EQ(f.written(3), later);
    for (std::uint32_t id : {2u, 3u, 4u}) {
      EXPECT_FALSE(f.client(id).players.contains(1)) << id;
      EXPECT_FALSE(f.client(id).absorbedBonuses.contains(1)) << id;
    }
    EXPECT_TRUE(f.client(2).players.contains(5));
    EXPECT_FALSE(f.client(4).ready);
    for (std::uint32_t id : {1u, 5u, 6u}) EXPECT_TRUE(f.written(id).empty()) << id;
    EXPECT_TRUE(f.client(6).players.contains(1));
    if (indexed) {
      EXPECT_EQ(f.zone->viewers.playerViewers(1).size(), 1u);  // the one elsewhere
    }
  }
}

// Over the viewer index, the removal's receivers and who follows the removed
// player are found in one walk of the clients: every receiver gets what the
// scan of every client gives it, in the same order.
TEST(Broadcast, TheRemovalOverTheViewerIndexSendsWhatTheScanSends) {
  struct row {
    const char* name;
    std::function<void(zoneFixture&)> arrange;
    std::vector<std::size_t> packets;  // what clients 2..6 get
  };
  const auto attackedBy = [](zoneFixture& f, std::uint32_t npc) {
    auto c = std::make_shared<character>();
    c->id = npc;
    c->npc = true;
    c->fighting = 1;
    f.zone->fighting[npc] = c;
  };
  const row rows[] = {
      {"nobody fights or follows it", [](zoneFixture&) {}, {1, 1, 1, 0, 0}},
      {"followed by two players, one of them unseen by some",
       [](zoneFixture& f) {
         f.player(5).followTarget = 1;
         f.player(3).followTarget = 1;
         f.client(2).players.insert(5);
         f.client(4).players.insert(3);
         f.client(4).players.insert(5);
       },
       {2, 2, 3, 0, 0}},
      {"attacked by an NPC that one receiver sees",
       [&](zoneFixture& f) {
         attackedBy(f, someNPC);
         f.client(4).npcs.insert(someNPC);
       },
       {1, 1, 2, 0, 0}},
      {"its pet follows it",
       [](zoneFixture& f) {
         auto& pet = f.addCharacter(someNPC, outputHere);
         pet.pet = box<ownedPet>::of(ownedPet{.owner = 1});
         pet.followTarget = 1;
         f.player(1).pets.insert(someNPC);
         f.client(3).npcs.insert(someNPC);
       },
       {1, 2, 1, 0, 0}},
      {"a receiver shows it as a player and as an NPC",
       [](zoneFixture& f) {
         f.player(3).followTarget = 1;
         f.client(2).npcs.insert(1);
         f.client(5).npcs.insert(1);
       },
       {1, 2, 1, 1, 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    zoneFixture scan, indexed;
    for (zoneFixture* f : {&scan, &indexed}) {
      f->add(1);
      f->add(2);
      f->add(3, outputHere, true);  // later layout
      f->add(4);
      f->add(5);                   // does not show player 1
      f->add(6, outputElsewhere);  // shows it from another playfield
      for (std::uint32_t id : {2u, 3u, 4u, 6u}) f->client(id).players.insert(1);
      r.arrange(*f);
    }
    for (std::uint32_t id = 1; id <= 6; ++id) attachViewer(indexed.zone->viewers, indexed.client(id));
    ASSERT_TRUE(viewersComplete(*indexed.zone));
    ASSERT_FALSE(viewersComplete(*scan.zone));
    for (zoneFixture* f : {&scan, &indexed}) {
      broadcast(*f->zone, outputHere, 1, messagePacket(removalMessage, characterIdentity, 1));
    }
    for (std::uint32_t id = 1; id <= 6; ++id) {
      EXPECT_EQ(indexed.written(id), scan.written(id)) << id;
      EXPECT_EQ(indexed.client(id).players.ids(), scan.client(id).players.ids()) << id;
    }
    EXPECT_TRUE(indexed.written(1).empty());
    for (std::uint32_t id = 2; id <= 6; ++id) EXPECT_EQ(indexed.received(id).size(), r.packets[id - 2]) << id;
  }
}

// Runs of packets about one character go to each receiver in one append;
// what every receiver gets, and what it then shows, is what one broadcast
// after another gives.
TEST(Broadcast, ManyPacketsGiveEveryReceiverWhatOneBroadcastAfterAnotherGives) {
  const auto crowd = [](zoneFixture& f) {
    f.add(1);
    f.add(2, outputHere, true).players.insert(1);  // later layout, sees 1
    f.add(3).players.insert(1);
    f.add(4).npcs.insert(someNPC);
    f.add(5, outputElsewhere).players.insert(1);
    f.add(6);  // excluded
  };
  const gameMessages packets = {
      messagePacket(characterMessage, characterIdentity, 1, body),
      {},
      messagePacket(0x11223344, characterIdentity, 1, body),
      messagePacket(0x11223344, characterIdentity, someNPC, body),
      messagePacket(0x55667788, 40016, outputHere, body),
      messagePacket(removalMessage, characterIdentity, 1),
      messagePacket(0x11223344, characterIdentity, 1, body),
  };
  zoneFixture one, all;
  crowd(one);
  crowd(all);
  for (const auto& p : packets) {
    if (!p.empty()) broadcast(*one.zone, outputHere, 6, p);
  }
  broadcastAll(*all.zone, outputHere, 6, packets);
  for (std::uint32_t id = 1; id <= 6; ++id) {
    EXPECT_EQ(all.written(id), one.written(id)) << id;
    EXPECT_EQ(all.zone->clients.at(id)->players.ids(), one.zone->clients.at(id)->players.ids()) << id;
  }
  // The run before the removal reached the viewers of 1; the removal made
  // them forget it, so the last packet reached 1 alone.
  EXPECT_FALSE(all.written(3).empty());
  EXPECT_FALSE(all.zone->clients.at(3)->players.contains(1));
}

TEST(Broadcast, AFailedReceiverIsDisconnectedAndTheOthersStillReceive) {
  zoneFixture f;
  f.add(1);
  f.add(2, outputHere, true);
  f.add(3);
  f.add(4);
  f.conns.at(1)->close();  // its send fails
  const packetTranslation refusing = [](std::span<const std::uint8_t>) -> result<std::vector<std::uint8_t>> {
    return fail(error("translation refused"));
  };
  for (std::uint32_t id : {1u, 2u, 3u}) f.client(id).players.insert(4);
  f.client(4).absorbedBonuses[4] = {1, 1};
  broadcast(*f.zone, outputHere, 0, messagePacket(characterMessage, characterIdentity, 4, body), refusing);
  EXPECT_FALSE(f.client(1).ready);
  EXPECT_FALSE(f.client(2).ready);  // a translation error counts as a failed send
  EXPECT_TRUE(f.conns.at(2)->closed());
  EXPECT_TRUE(f.client(3).ready);
  EXPECT_FALSE(f.written(3).empty());
  EXPECT_TRUE(f.client(4).ready);
  EXPECT_FALSE(f.written(4).empty());
  EXPECT_FALSE(f.client(4).absorbedBonuses.contains(4));
}

TEST(RelayMovement, HeldRelaysReachEachClientAsUnheldOnesWouldInTheSameOrder) {
  // The same sends to a crowd, once with relays going straight out and once
  // held by the zone: after each tick's release every client has the same
  // bytes, and a client's relays are queued before anything else it is sent,
  // before it is made to forget the mover and before it leaves the zone.
  const auto crowd = [](zoneFixture& f) {
    f.add(1);
    f.add(2, outputHere, true).players.insert(1);  // later layout
    f.add(3).players.insert(1);
    f.add(4).players.insert(1);
    f.add(5);  // sees nobody
    for (std::uint32_t id = 1; id <= 5; ++id) attachViewer(f.zone->viewers, f.client(id));
  };
  const auto move = [](std::uint8_t step) {
    return messagePacket(0x11223355, characterIdentity, 1, std::vector<std::uint8_t>(36, step));
  };
  const auto other = messagePacket(0x11223344, characterIdentity, 1, body);
  zoneFixture straight, held;
  crowd(straight);
  crowd(held);
  held.zone->holdRelays = true;
  const auto both = [&](const std::function<void(zoneFixture&)>& act) {
    act(straight);
    act(held);
  };
  both([&](zoneFixture& f) { relayMovement(*f.zone, outputHere, 1, move(1)); });
  both([&](zoneFixture& f) { relayMovement(*f.zone, outputHere, 1, move(2)); });
  for (std::uint32_t id : {2u, 3u, 4u}) EXPECT_TRUE(held.written(id).empty()) << "held until the tick: " << id;
  // Something else for the viewers: their relays go first.
  both([&](zoneFixture& f) { broadcast(*f.zone, outputHere, 1, other); });
  both([&](zoneFixture& f) { relayMovement(*f.zone, outputHere, 1, move(3)); });
  // One viewer is told directly, one leaves the zone with relays held.
  both([&](zoneFixture& f) { ASSERT_FALSE(send(f.client(3), other, wallTime{})); });
  both([&](zoneFixture& f) { relayMovement(*f.zone, outputHere, 1, move(4)); });
  both([&](zoneFixture& f) { detachViewer(f.client(4)); });
  EXPECT_EQ(held.written(4), straight.written(4));
  both([&](zoneFixture& f) { relayMovement(*f.zone, outputHere, 1, move(5)); });
  // The mover leaves: its viewers forget it after its last relays.
  both([&](zoneFixture& f) { broadcast(*f.zone, outputHere, 1, messagePacket(removalMessage, characterIdentity, 1)); });
  both([&](zoneFixture& f) { relayMovement(*f.zone, outputHere, 1, move(6)); });
  releaseHeldRelays(*held.zone);
  for (std::uint32_t id = 1; id <= 5; ++id) {
    EXPECT_EQ(held.written(id), straight.written(id)) << id;
    EXPECT_FALSE(holdsFor(held.client(id))) << id;
    EXPECT_TRUE(held.client(id).ready) << id;
  }
  const auto got = splitPackets(held.written(3));
  ASSERT_EQ(got.size(), 8u);  // five relays, the other message twice, the removal
  EXPECT_EQ(getU32(got[0], 12), 3u);
  EXPECT_EQ(getU32(got[7], messageTypeOffset), removalMessage);
  EXPECT_FALSE(held.zone->viewers.fanout.anyOpen());
}

TEST(Send, TheZoneQueuesHeldRelaysFirstAndTheConnectionLeavesThemToTheTick) {
  // A viewer with a relay held: the zone's own send queues the relay before
  // its packet; the connection's own task (a ping answer, a logout reply)
  // queues only its packet and leaves the hold to the zone's tick.
  struct row {
    const char* name;
    bool fromConnection;
    bool later;
    bool ping;  // not a game message: never translated
  };
  const row rows[] = {
      {"zone, classic", false, false, false},
      {"zone, later layout", false, true, false},
      {"connection, classic", true, false, false},
      {"connection, later layout", true, true, false},
      {"connection, ping of a later-layout client", true, true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    zoneFixture f;
    f.add(1);
    f.add(2, outputHere, r.later).players.insert(1);
    for (std::uint32_t id : {1u, 2u}) attachViewer(f.zone->viewers, f.client(id));
    f.zone->holdRelays = true;
    const auto move = messagePacket(0x11223355, characterIdentity, 1, std::vector<std::uint8_t>(36, 7));
    relayMovement(*f.zone, outputHere, 1, move);
    ASSERT_TRUE(f.written(2).empty());

    std::vector<std::uint8_t> packet = messagePacket(characterActionMessage, characterIdentity, 2, body);
    if (r.ping) {
      packet.assign(28, 0);
      putU16(packet, 2, 11);
      putU16(packet, 6, 28);
    }
    const wallTime now = f.zone->clock->wallNow();
    const error err = r.fromConnection ? sendFromConnection(f.client(2), packet, now) : send(f.client(2), packet, now);
    ASSERT_FALSE(err) << err.message();

    const auto stamped = [&](const std::vector<std::uint8_t>& p, bool translate) {
      auto out = r.later && translate ? targetPacket(p, now).value() : p;
      putU32(out, 12, 2);
      return out;
    };
    const auto relay = stamped(move, true);
    const auto sent = stamped(packet, !r.ping);
    auto relayThenPacket = relay;
    relayThenPacket.insert(relayThenPacket.end(), sent.begin(), sent.end());
    auto packetThenRelay = sent;
    packetThenRelay.insert(packetThenRelay.end(), relay.begin(), relay.end());

    EXPECT_EQ(f.written(2), r.fromConnection ? sent : relayThenPacket);
    EXPECT_EQ(!holdsFor(f.client(2)), !r.fromConnection);
    releaseHeldRelays(*f.zone);
    EXPECT_EQ(f.written(2), r.fromConnection ? packetThenRelay : relayThenPacket);
    EXPECT_FALSE(holdsFor(f.client(2)));
  }
}

TEST(Send, TheConnectionsOwnSendsRunBesideTheZoneHoldingAndReleasingRelays) {
  // The zone thread holds relays for a viewer and releases them at its
  // ticks while another thread answers the viewer's pings: every relay and
  // every answer arrives once, the relays in their order (a thread
  // sanitizer build also reports any access both make to the hold).
  zoneFixture f;
  f.add(1);
  f.add(2).players.insert(1);
  for (std::uint32_t id : {1u, 2u}) attachViewer(f.zone->viewers, f.client(id));
  f.zone->holdRelays = true;
  constexpr int rounds = 400;
  std::thread zoneThread([&] {
    for (int i = 0; i < rounds; ++i) {
      relayMovement(*f.zone, outputHere, 1,
                    messagePacket(0x11223355, characterIdentity, 1, std::vector<std::uint8_t>(36, std::uint8_t(i))));
      if (i % 4 == 3) releaseHeldRelays(*f.zone);
    }
    releaseHeldRelays(*f.zone);
  });
  std::vector<std::uint8_t> ping(28, 0);
  putU16(ping, 2, 11);
  putU16(ping, 6, 28);
  int refused = 0;
  for (int i = 0; i < rounds; ++i) {
    if (sendFromConnection(f.client(2), ping, wallTime{})) ++refused;
  }
  zoneThread.join();
  EXPECT_EQ(refused, 0);
  int pings = 0, relays = 0;
  for (const auto& p : splitPackets(f.written(2))) {
    EXPECT_EQ(getU32(p, 12), 2u);
    if (getU16(p, 2) == 11) {
      ++pings;
    } else {
      EXPECT_EQ(p.back(), std::uint8_t(relays)) << "relay " << relays;
      ++relays;
    }
  }
  EXPECT_EQ(pings, rounds);
  EXPECT_EQ(relays, rounds);
}

TEST(Send, TranslatesForTheLaterLayoutAndStampsTheReceiver) {
  zoneFixture f;
  auto& later = f.add(7, outputHere, true);
  const auto packet = messagePacket(0x11223344, 40016, outputHere, body);
  ASSERT_FALSE(send(later, packet, wallTime{}));
  auto expected = targetPacket(packet, wallTime{}).value();
  putU32(expected, 12, 7);
  EXPECT_EQ(f.written(7), expected);
}

// A crowd watching player 1: 2 (later layout), 3 and 4 show it, 5 shows
// nobody, 6 shows it from another playfield. `indexed`: every client is in
// the zone's viewer index, so messages go through the zone's batch;
// otherwise each receiver is sent its copy directly, as before the batch.
void watchingCrowd(zoneFixture& f, bool indexed) {
  f.add(1);
  f.add(2, outputHere, true).players.insert(1);
  f.add(3).players.insert(1);
  f.add(4).players.insert(1);
  f.add(5);
  f.add(6, outputElsewhere).players.insert(1);
  if (indexed) {
    for (std::uint32_t id = 1; id <= 6; ++id) attachViewer(f.zone->viewers, f.client(id));
  }
}

TEST(Fanout, EachClientGetsTheBytesTheDirectSendsGaveAcrossInterleavedSequences) {
  // Each letter is one operation: R a movement relay, B a broadcast, A two
  // messages about the mover together, C the combat outbox of a hit, S a
  // direct send to 3, s one to 2, T the 60 Hz tick, D a disconnect of 4,
  // [ ] a stretch of the zone's work (its loop's command drain). The
  // batched zone must give every client what the direct sends give. (A
  // disconnect drops what the batch holds for the client, as it discards
  // its queue: these clients have no writer, so a direct send was written at
  // once and the disconnect stays outside the drains.)
  const char* sequences[] = {
      "RBSR",     "RRSBT", "[RBSRB]", "[RSR]T",    "ASAsA",    "CRSCT",   "[RCSA]s",
      "[R[B]SR]", "RRRRR", "[ARsRC]", "[RB]S[RR]", "R[SRS]BT", "[RB]DRB", "RD[BR]",
  };
  for (const char* sequence : sequences) {
    for (const bool hold : {false, true}) {
      // Held relays a disconnect drops (as the hold always did) the direct
      // sends would have written.
      if (hold && std::string_view(sequence).find('D') != std::string_view::npos) continue;
      SCOPED_TRACE(std::string(sequence) + (hold ? " holding relays" : ""));
      zoneFixture direct, batched;
      watchingCrowd(direct, false);
      watchingCrowd(batched, true);
      batched.zone->holdRelays = hold;
      std::uint8_t step = 0;
      const auto run = [&](zoneFixture& f, char op, std::vector<std::unique_ptr<fanoutScope>>& scopes) {
        const auto about1 = [&](std::uint32_t type) {
          return messagePacket(type, characterIdentity, 1, std::vector<std::uint8_t>(8 + step % 5, step));
        };
        const wallTime now = f.zone->clock->wallNow();
        switch (op) {
          case 'R':
            relayMovement(*f.zone, outputHere, 1, about1(0x11223355));
            break;
          case 'B':
            broadcast(*f.zone, outputHere, 0, about1(characterActionMessage));
            break;
          case 'A': {
            const std::vector<std::vector<std::uint8_t>> two = {about1(0x11223344), about1(characterActionMessage)};
            broadcastAll(*f.zone, outputHere, 1, two);
            break;
          }
          case 'C': {
            combatOutbox outbox;
            queueCombat(*f.zone, outbox, f.player(1), f.player(1), {about1(0x11223366), about1(0x11223377)});
            queuePacket(outbox, f.zone->clients.at(3), sharePacket(about1(0x11223388)));
            sendCombatUpdates(*f.zone, outbox);
            break;
          }
          case 'S':
            ASSERT_FALSE(send(f.client(3), about1(characterActionMessage), now));
            break;
          case 's':
            ASSERT_FALSE(send(f.client(2), about1(characterActionMessage), now));
            break;
          case 'T':
            releaseHeldRelays(*f.zone);
            break;
          case 'D':
            disconnect(f.client(4));
            break;
          case '[':
            scopes.push_back(std::make_unique<fanoutScope>(*f.zone));
            break;
          case ']':
            scopes.pop_back();
            break;
        }
      };
      std::vector<std::unique_ptr<fanoutScope>> directScopes, batchedScopes;
      for (const char* op = sequence; *op; ++op) {
        ++step;
        run(direct, *op, directScopes);
        run(batched, *op, batchedScopes);
      }
      releaseHeldRelays(*batched.zone);
      for (std::uint32_t id = 1; id <= 6; ++id) {
        EXPECT_EQ(batched.written(id), direct.written(id)) << id;
        EXPECT_EQ(batched.client(id).ready, direct.client(id).ready) << id;
      }
      EXPECT_FALSE(batched.zone->viewers.fanout.anyOpen());
    }
  }
}

TEST(Fanout, ALaterLayoutClientGetsTheTranslationAndTheOthersThePacket) {
  zoneFixture f;
  watchingCrowd(f, true);
  const auto packet = messagePacket(characterActionMessage, characterIdentity, 1, body);
  {
    const fanoutScope drain(*f.zone);
    broadcast(*f.zone, outputHere, 0, packet);
    EXPECT_TRUE(f.written(2).empty()) << "referenced at the end of the drain";
  }
  const wallTime now = f.zone->clock->wallNow();
  auto later = targetPacket(packet, now).value();
  ASSERT_NE(later, packet);
  putU32(later, 12, 2);
  EXPECT_EQ(f.written(2), later);
  auto plain = packet;
  putU32(plain, 12, 3);
  EXPECT_EQ(f.written(3), plain);
}

TEST(Fanout, AClientInAReusedSlotGetsNothingMeantForTheSlotsEarlierHolder) {
  // 4 leaves with relays held and is disconnected; 7 takes its slot while the
  // batch still holds them: it gets only what comes after it.
  zoneFixture f;
  watchingCrowd(f, true);
  f.zone->holdRelays = true;
  const auto move = messagePacket(0x11223355, characterIdentity, 1, std::vector<std::uint8_t>(36, 1));
  relayMovement(*f.zone, outputHere, 1, move);
  const std::uint32_t slot = f.client(4).viewerSlot;
  disconnect(f.client(4));
  detachViewer(f.client(4));
  f.add(7).players.insert(1);
  attachViewer(f.zone->viewers, f.client(7));
  ASSERT_EQ(f.client(7).viewerSlot, slot);
  const auto other = messagePacket(characterActionMessage, characterIdentity, 1, body);
  broadcast(*f.zone, outputHere, 1, other);
  releaseHeldRelays(*f.zone);
  auto want = other;
  putU32(want, 12, 7);
  EXPECT_EQ(f.written(7), want);
  EXPECT_TRUE(f.written(4).empty());
  auto relay = move;
  putU32(relay, 12, 3);
  auto three = relay;
  putU32(want, 12, 3);
  three.insert(three.end(), want.begin(), want.end());
  EXPECT_EQ(f.written(3), three);
}

// A viewer whose writer is held in a write while the zone goes on sending to
// it through the zone's batch: what each sending operation gives it counts
// against its 8 MiB when its reference is queued, so the operation that
// passes the limit cuts it off there, with the zone's error logged and
// `ready` cleared, while the other viewer goes on receiving.
TEST(Fanout, AViewerWhoseWriterIsHeldIsCutOffAtTheSendThatPassesEightMebibytes) {
  const auto about1 = [](std::uint32_t type, int step) {
    return messagePacket(type, characterIdentity, 1, std::vector<std::uint8_t>(200, std::uint8_t(step)));
  };
  struct row {
    const char* name;
    bool later;  // the held viewer takes the later layout
    std::function<void(zoneFixture&, int)> send;
    std::string logged;
  };
  const row rows[] = {
      {"a broadcast", false,
       [&](zoneFixture& f, int step) { broadcast(*f.zone, outputHere, 1, about1(characterActionMessage, step)); },
       "World broadcast: client output queue full"},
      {"a broadcast to a later-layout viewer", true,
       [&](zoneFixture& f, int step) { broadcast(*f.zone, outputHere, 1, about1(characterActionMessage, step)); },
       "World broadcast: client output queue full"},
      {"two messages together in a drain", false,
       [&](zoneFixture& f, int step) {
         const fanoutScope drain(*f.zone);
         const std::vector<std::vector<std::uint8_t>> two = {about1(0x11223344, step),
                                                             about1(characterActionMessage, step)};
         broadcastAll(*f.zone, outputHere, 1, two);
       },
       "World broadcast: client output queue full"},
      {"relays held until the tick", true,
       [&](zoneFixture& f, int step) {
         f.zone->holdRelays = true;
         relayMovement(*f.zone, outputHere, 1, about1(0x11223355, step));
         relayMovement(*f.zone, outputHere, 1, about1(0x11223355, step + 1));
         releaseHeldRelays(*f.zone);
       },
       "World broadcast: client output queue full"},
      {"the combat outbox", true,
       [&](zoneFixture& f, int step) {
         combatOutbox outbox;
         queueCombat(*f.zone, outbox, f.player(1), f.player(1), {about1(0x11223366, step), about1(0x11223377, step)});
         sendCombatUpdates(*f.zone, outbox);
       },
       "Combat: client output queue full"},
  };
  const auto crowd = [](zoneFixture& f, bool later) {
    f.add(1);
    f.add(2, outputHere, later).players.insert(1);
    f.add(3).players.insert(1);
    for (std::uint32_t id = 1; id <= 3; ++id) attachViewer(f.zone->viewers, f.client(id));
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // What one operation gives the viewer, written at once without a writer.
    zoneFixture probe;
    crowd(probe, r.later);
    r.send(probe, 0);
    const std::size_t each = probe.written(2).size();
    ASSERT_GT(each, 0u);

    logCapture log("output_held_writer");
    zoneFixture f;
    crowd(f, r.later);
    clientOutput& held = *f.client(2).output;
    ASSERT_TRUE(held.attachWriter());
    // The writer has taken these bytes and is still writing them: three
    // operations more fill the queue to 8 MiB exactly.
    const std::size_t first = 8'388'608 - 3 * each;
    ASSERT_FALSE(held.enqueue(*f.client(2).conn, std::vector<std::uint8_t>(first)));
    std::vector<std::uint8_t> taken;
    ASSERT_EQ(held.takeBatch(taken), clientOutput::next::batch);
    for (int k = 1; k <= 3; ++k) {
      r.send(f, k * 2);
      EXPECT_TRUE(f.client(2).ready) << k;
      EXPECT_EQ(held.pendingBytes(), std::int64_t(first + std::size_t(k) * each)) << k;
    }
    r.send(f, 8);
    EXPECT_FALSE(f.client(2).ready);
    EXPECT_EQ(held.pendingBytes(), 0);
    EXPECT_TRUE(is(held.enqueue(*f.client(2).conn, std::vector<std::uint8_t>(16)), closedConnection()));
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), r.logged), 1) << (lines.empty() ? "no log" : lines.back());
    EXPECT_TRUE(f.client(3).ready);
    EXPECT_EQ(f.written(3).size(), 4 * probe.written(3).size());
    EXPECT_FALSE(f.zone->viewers.fanout.anyOpen());
  }
}

}  // namespace
}  // namespace qv
