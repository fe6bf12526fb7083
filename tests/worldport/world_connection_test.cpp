// The world port's connection loop over real loopback connections, against a
// world runtime with real zone tasks: joins and their admissions, pings,
// game messages (compressed, later layout), vicinity lines, the logout
// countdown on a manual clock, a zone that falls behind, and the stop.
#include "world_port_fixture.hpp"

#include "protocol/message_packet.hpp"
#include "protocol/message_types.hpp"
#include "world/combat_outbox.hpp"
#include "world/zone_fn.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::getBE16;
using testing::getBE32;

TEST_F(WorldPortTest, PingsAreAnsweredBeforeAndAfterTheJoin) {
  testing::gameClient c = connect();
  for (const std::size_t length : {20u, 23u, 40u}) {
    const bytes ping = pingPacket(length);
    ASSERT_FALSE(c.send(wire(ping)));
    auto answer = c.readPacket();
    ASSERT_TRUE(answer) << answer.error().message();
    // The same bytes, but the words at 8 and 16 are 2 and the word at 12 is
    // the character id (none yet).
    bytes want = ping;
    putU32(want, 8, 2);
    putU32(want, 12, 0);
    putU32(want, 16, 2);
    EXPECT_EQ(*answer, want) << length;
  }
  admit();
  ASSERT_FALSE(c.send(wire(joinPacket(player))));
  ASSERT_FALSE(c.send(wire(pingPacket())));
  // The join's first picture comes before the ping's answer; all of it is
  // read, so the close leaves nothing unread (which would reset the
  // connection and fail the server's writes).
  auto answer = c.readPacket();
  while (answer && answer->size() >= 4 && getBE16(*answer, 2) == 10) answer = c.readPacket();
  ASSERT_TRUE(answer);
  EXPECT_EQ(getBE16(*answer, 2), 11);
  EXPECT_EQ(getBE32(*answer, 12), player);
  c.close();
  EXPECT_FALSE(nextEnd());
}

TEST_F(WorldPortTest, GameMessagesBeforeTheJoinEndTheConnection) {
  for (const std::size_t size : {4u, 16u, 400u}) {
    testing::gameClient c = connect();
    ASSERT_FALSE(c.send(wire(gamePacket(gameMessage(0x54111123, player, size)))));
    EXPECT_EQ(nextEnd().message(), "Game message before character initialization") << size;
  }
}

TEST_F(WorldPortTest, AJoinNeedsOneAdmissionFromItsAddress) {
  {
    // No selection at all, and one from another address.
    testing::gameClient c = connect();
    ASSERT_FALSE(c.send(wire(joinPacket(player))));
    EXPECT_EQ(nextEnd().message(), "world character 7 was not admitted from 127.0.0.1");
    admit("10.0.0.1");
    testing::gameClient d = connect();
    ASSERT_FALSE(d.send(wire(joinPacket(player))));
    EXPECT_EQ(nextEnd().message(), "world character 7 was not admitted from 127.0.0.1");
  }
  testing::gameClient first = joined();
  // The one selection is used up.
  testing::gameClient second = connect();
  ASSERT_FALSE(second.send(wire(joinPacket(player))));
  EXPECT_EQ(nextEnd().message(), "world character 7 was not admitted from 127.0.0.1");
  // A second join on the joined connection.
  admit();
  ASSERT_FALSE(first.send(wire(joinPacket(player))));
  EXPECT_EQ(nextEnd().message(), "world character already initialized");
}

TEST_F(WorldPortTest, AShortJoinAndAnUnknownCharacterEndTheConnection) {
  admit();
  testing::gameClient c = connect();
  ASSERT_FALSE(c.send(wire(joinPacket(player, false, 20))));
  EXPECT_EQ(nextEnd().message(), "short world join message of 20 bytes");
  world.loginAdmissions->record(8, "127.0.0.1");
  testing::gameClient d = connect();
  ASSERT_FALSE(d.send(wire(joinPacket(8))));
  EXPECT_EQ(nextEnd().message(), "unknown world character 8");
}

TEST_F(WorldPortTest, GameMessagesReachTheZoneUnpackedAndInOrder) {
  testing::gameClient c = joined();
  // A type no handler takes: it reaches the zone and is ignored there.
  const bytes plain = gameMessage(0x1234ABCD, player, 40, {{16, 1}, {36, 2}});
  uLongf size = compressBound(plain.size());
  bytes packed(size);
  ASSERT_EQ(compress(packed.data(), &size, plain.data(), plain.size()), Z_OK);
  packed.resize(size);
  ASSERT_FALSE(c.send(wire(gamePacket(plain))));
  ASSERT_FALSE(c.send(wire(gamePacket(packed, 1))));
  // Other packet types pass unread, before and between messages.
  bytes system = frame(1, 20);
  putU32(system, 16, 0x3C);
  ASSERT_FALSE(c.send(wire(system)));
  ASSERT_FALSE(c.send(wire(frame(7, 28))));
  ASSERT_FALSE(c.send(wire(gamePacket(gameMessage(0x570C2039, player, 16)))));
  roundTrip(c);
  EXPECT_EQ(takeMessages(), (std::vector<bytes>{plain, plain, gameMessage(0x570C2039, player, 16)}));

  // A handler's error ends the connection.
  bytes shortAction = characterAction(player, 107);
  shortAction.pop_back();
  ASSERT_FALSE(c.send(wire(gamePacket(shortAction))));
  EXPECT_EQ(nextEnd().message(), "short character action message");
  std::lock_guard lock(mu);
  EXPECT_EQ(leaves, 1);
}

TEST_F(WorldPortTest, AMessageInflatingPastTheBoundEndsTheConnection) {
  testing::gameClient c = joined();
  const bytes zeros(8 << 20, 0);
  uLongf size = compressBound(zeros.size());
  bytes packed(size);
  ASSERT_EQ(compress2(packed.data(), &size, zeros.data(), zeros.size(), 9), Z_OK);
  packed.resize(size);
  ASSERT_LT(packed.size(), 60000u);
  ASSERT_FALSE(c.send(wire(gamePacket(packed, 1))));
  EXPECT_EQ(nextEnd().message(), "inflated game message exceeds 1048576 bytes");
  EXPECT_TRUE(takeMessages().empty());
}

TEST_F(WorldPortTest, TheLaterLayoutGetsItsHeaderWidenedAndItsSlotsAdapted) {
  testing::gameClient c = joined(true);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(lastClient);
  }
  // 13 bytes become 16: three zeros after the twelfth byte.
  bytes m(13);
  putU32(m, 0, 0x1234ABCD);  // a type no handler takes
  putU32(m, 4, 50000);
  putU32(m, 8, player);
  m[12] = 0x77;
  ASSERT_FALSE(c.send(wire(laterGamePacket(m))));
  roundTrip(c, joinedAs::later);
  bytes want(16, 0);
  std::copy(m.begin(), m.begin() + 12, want.begin());
  want[15] = 0x77;
  EXPECT_EQ(takeMessages(), std::vector<bytes>{want});
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(lastClient);
    EXPECT_TRUE(lastClient->target);
  }
  // 12 bytes stay 12 and are refused.
  m.resize(12);
  ASSERT_FALSE(c.send(wire(laterGamePacket(m))));
  EXPECT_EQ(nextEnd().message(), "Game message before character initialization");
}

// A vicinity packet: the mode word at 16, the count at 28, the text, the kind
// and the metadata.
bytes vicinityPacket(std::uint32_t mode, std::string_view text, std::uint8_t kind, const bytes& metadata = {}) {
  bytes p = frame(5, 35 + text.size() + metadata.size());
  putU32(p, 16, mode);
  putU32(p, 28, static_cast<std::uint32_t>(p.size() - 32));
  putU16(p, 32, static_cast<std::uint16_t>(text.size()));
  std::copy(text.begin(), text.end(), p.begin() + 34);
  p[34 + text.size()] = kind;
  std::copy(metadata.begin(), metadata.end(), p.begin() + 35 + static_cast<std::ptrdiff_t>(text.size()));
  return p;
}

TEST_F(WorldPortTest, VicinityLinesAreCheckedBeforeTheyReachTheZone) {
  {
    testing::gameClient early = connect();
    ASSERT_FALSE(early.send(wire(vicinityPacket(3, "hi", 0))));
    EXPECT_EQ(nextEnd().message(), "short or unauthenticated vicinity message");
  }
  testing::gameClient c = joined();
  const bytes metadata = {1, 0x20, 0x20, 0, 1, 'a', 0, 0};
  const std::string limit(4096, 'x');
  ASSERT_FALSE(c.send(wire(vicinityPacket(3, limit, 0))));
  ASSERT_FALSE(c.send(wire(vicinityPacket(2, "psst", 1, metadata))));
  ASSERT_FALSE(c.send(wire(vicinityPacket(4, "HEY", 2))));
  ASSERT_FALSE(c.send(wire(vicinityPacket(3, "waves", 3))));
  roundTrip(c);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, limit);
    EXPECT_EQ(lines[1].kind, 1u);
    EXPECT_EQ(lines[1].text, "psst");
    EXPECT_EQ(lines[1].metadata, metadata);
    EXPECT_EQ(lines[2].kind, 2u);
    EXPECT_EQ(lines[3].kind, 3u);
  }
  // Each joined connection below takes over the character from this one.
  c.close();
  (void)nextEnd();

  bytes wrongCount = vicinityPacket(3, "hi", 0);
  putU32(wrongCount, 28, 4);
  bytes textPastEnd = vicinityPacket(3, "hi", 0);
  putU16(textPastEnd, 32, 3);
  const struct {
    const char* what;
    bytes packet;
    const char* err;
  } rows[] = {
      {"4097 bytes of text", vicinityPacket(3, limit + "x", 0), "invalid vicinity message"},
      {"count not the length minus 32", wrongCount, "invalid vicinity message"},
      {"text past the end", textPastEnd, "invalid vicinity message"},
      {"whisper with mode 3", vicinityPacket(3, "psst", 1), "invalid vicinity mode"},
      {"kind 4", vicinityPacket(3, "hi", 4), "invalid vicinity mode"},
      {"zero in the text", vicinityPacket(3, std::string_view("a\0b", 3), 0), "invalid vicinity text"},
      {"bad metadata", vicinityPacket(3, "hi", 0, {9}), "invalid vicinity metadata"},
      {"shorter than 35", frame(5, 34), "short or unauthenticated vicinity message"},
  };
  for (const auto& r : rows) {
    testing::gameClient d = joined();
    ASSERT_FALSE(d.send(wire(r.packet)));
    EXPECT_EQ(nextEnd().message(), r.err) << r.what;
  }
}

TEST_F(WorldPortTest, LogoutEndsTheConnectionThirtySecondsAfterAction120) {
  testing::gameClient c = joined();
  ASSERT_FALSE(c.send(wire(gamePacket(characterAction(player, 120)))));
  roundTrip(c);
  clock.advance(20s);
  roundTrip(c);
  // A new 120 restarts the thirty seconds; pings never move them.
  ASSERT_FALSE(c.send(wire(gamePacket(characterAction(player, 120)))));
  roundTrip(c);
  clock.advance(29s);
  roundTrip(c);
  clock.advance(1s);
  auto closed = c.closedByServer();
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_TRUE(*closed);
  // The end of a logout is no error (nothing is logged) and the character
  // left its zone.
  EXPECT_FALSE(nextEnd());
  std::lock_guard lock(mu);
  EXPECT_EQ(leaves, 1);
}

TEST_F(WorldPortTest, ActionsThatCallOffTheLogoutAnswerOnlyARunningCountdown) {
  testing::gameClient c = joined();
  // Without a countdown, 87 sends nothing.
  ASSERT_FALSE(c.send(wire(gamePacket(characterAction(player, 87)))));
  roundTrip(c);
  for (const std::uint32_t cancel : {87u, 108u, 121u}) {
    ASSERT_FALSE(c.send(wire(gamePacket(characterAction(player, 120)))));
    clock.advance(10s);
    ASSERT_FALSE(c.send(wire(gamePacket(characterAction(player, cancel)))));
    auto reply = c.readPacket();
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(reply->size(), 56u) << cancel;
    EXPECT_EQ(getBE16(*reply, 6), 56);
    EXPECT_EQ(getBE32(*reply, 8), 2u);
    EXPECT_EQ(getBE32(*reply, 12), player);
    EXPECT_EQ(getBE32(*reply, 20), 0x5E477770u);
    EXPECT_EQ(getBE32(*reply, 24), 50000u);
    EXPECT_EQ(getBE32(*reply, 28), player);
    EXPECT_EQ(getBE32(*reply, 36), 122u);
    for (std::size_t at = 40; at < 56; at += 4) EXPECT_EQ(getBE32(*reply, at), 0u);
    // No deadline is left.
    clock.advance(60s);
    roundTrip(c);
  }
  c.close();
  EXPECT_FALSE(nextEnd());
}

TEST_F(WorldPortTest, BrowserClientsJoinTheirProvenCharacterWithoutAnAdmission) {
  // A stand-in stream: the loop only asks whether the client has one.
  static int streamTag = 0;
  setHandler(worldClientHandler(world, [](const std::shared_ptr<worldClient>& c) {
    c->stream = std::shared_ptr<browserStream>(std::shared_ptr<void>(), reinterpret_cast<browserStream*>(&streamTag));
    c->id = player;
  }));
  testing::gameClient other = connect();
  ASSERT_FALSE(other.send(wire(joinPacket(player + 1))));
  EXPECT_EQ(nextEnd().message(), "world character does not match session");
  testing::gameClient c = connect();
  ASSERT_FALSE(c.send(wire(joinPacket(player))));
  ASSERT_FALSE(c.send(wire(gamePacket(gameMessage(0x570C2039, player, 16)))));
  roundTrip(c);
  EXPECT_EQ(takeMessages().size(), 1u);
  EXPECT_EQ(world.loginAdmissions->size(), 0u);
}

TEST_F(WorldPortTest, JoinsWaitInTheirZonesQueueAndOneWhoseClientLeftIsDropped) {
  // More joins than the blocking pool has threads arrive while the zone is
  // busy with the first: each waits in the zone's queue, none on a thread.
  constexpr std::uint32_t first = 20;
  constexpr std::size_t count = 7;
  for (std::uint32_t id = first; id < first + count; ++id) addPlayer(id, "Crowd " + std::to_string(id));
  std::promise<void> open;
  const std::shared_future<void> opened = open.get_future().share();
  // Opened on every way out, so that the zone never stays held.
  struct opener {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~opener() { (*this)(); }
  } release{open};
  std::atomic<std::uint32_t> busy{0};
  {
    std::lock_guard lock(mu);
    joinGate = [&busy, opened](std::uint32_t id) {
      std::uint32_t none = 0;
      busy.compare_exchange_strong(none, id);
      opened.wait();
    };
  }
  std::vector<testing::gameClient> clients;
  for (std::uint32_t id = first; id < first + count; ++id) {
    world.loginAdmissions->record(id, "127.0.0.1");
    clients.push_back(connect());
    ASSERT_FALSE(clients.back().send(wire(joinPacket(id))));
  }
  auto zones = snapshot(*rt);
  ASSERT_TRUE(zones) << zones.error().message();
  const std::shared_ptr<zoneRuntime> zone = zones->zones.at(950);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((busy.load() == 0 || zone->commands.size() < count - 1) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(zone->commands.size(), count - 1);

  // A client still waiting gives up; its join is dropped, the others join.
  const std::uint32_t gone = busy.load() == first + count - 1 ? first : first + count - 1;
  clients[gone - first].close();
  release();
  for (std::uint32_t id = first; id < first + count; ++id) {
    if (id != gone) roundTrip(clients[id - first]);
  }
  EXPECT_EQ(nextEnd(), closedConnection());
  std::lock_guard lock(mu);
  ASSERT_EQ(joins.size(), count);
  for (const auto& [id, err] : joins) EXPECT_EQ(err, id == gone ? closedConnection() : error()) << id;
}

// Holds the zone of playfield 950 from construction (or a zone from hold())
// until release(), or the end of the scope, so that a failed test never
// leaves it held.
class zoneHold {
 public:
  zoneHold() = default;
  explicit zoneHold(worldRuntime& rt) {
    auto zones = snapshot(rt);
    EXPECT_TRUE(zones) << zones.error().message();
    if (zones) hold(*zones->zones.at(950));
  }
  ~zoneHold() { release(); }
  // Holds `zone` from its next command on; a handler may call it on the
  // zone's own task.
  void hold(zoneRuntime& zone) {
    zoneRequest request{false, std::make_shared<zoneFn>([opened = opened_](server&) {
                          opened.wait();
                          return error{};
                        }),
                        reply<error>()};
    EXPECT_FALSE(zone.commands.send(std::move(request)));
  }
  void release() {
    if (!std::exchange(released_, true)) open_.set_value();
  }

 private:
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
  bool released_ = false;
};

// A movement of character `id` whose first position word counts the moves,
// `size` bytes long (the rest relayed unchanged).
bytes numberedMovement(std::uint32_t id, std::uint32_t n, std::size_t size = 52) {
  bytes m = gameMessage(0x54111123, id, 52, {{16, 1}, {20, n}});
  m.resize(size, 0x5A);
  return m;
}

TEST_F(WorldPortTest, PingsAreAnsweredWhileTheZoneIsBehindAndEveryMessageRunsAfterIt) {
  testing::gameClient c = joined();
  zoneHold hold(*rt);
  // Far more than the zone's queue takes from one connection, with a logout
  // started and called off among them: its reply waits for the call-off's run.
  std::vector<bytes> sent;
  for (std::uint32_t n = 0; n < 200; ++n) {
    if (n == 50) sent.push_back(characterAction(player, 120));
    if (n == 150) sent.push_back(characterAction(player, 87));
    sent.push_back(numberedMovement(player, n));
  }
  for (const bytes& m : sent) ASSERT_FALSE(c.send(wire(gamePacket(m))));
  ASSERT_FALSE(c.send(wire(pingPacket())));
  auto answer = c.readPacket();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(getBE16(*answer, 2), 11) << "the ping's answer, before anything of the zone";
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(messages.empty());
  }

  hold.release();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (messages.size() >= sent.size() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(takeMessages(), sent) << "each once, in order";
  auto reply = c.readPacket();
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_GE(reply->size(), 40u);
  EXPECT_EQ(getBE32(*reply, 20), 0x5E477770u);
  EXPECT_EQ(getBE32(*reply, 36), 122u) << "the logout reply";
  roundTrip(c);
  c.close();
  EXPECT_FALSE(nextEnd());
}

TEST_F(WorldPortTest, AClientThatFloodsABehindZoneIsCutOffAndWhatItHeldIsDropped) {
  const struct {
    std::uint32_t count;
    std::size_t size;
    const char* err;
  } rows[] = {
      {4400, 52, "more than 4096 messages wait for the zone"},
      {104, 60000, "messages waiting for the zone exceed 2097152 bytes"},
      // Under 2 MiB of bytes, over it with what each held message costs.
      {3700, 560, "messages waiting for the zone exceed 2097152 bytes"},
  };
  for (const auto& r : rows) {
    testing::gameClient c = joined();
    zoneHold hold(*rt);
    for (std::uint32_t n = 0; n < r.count; ++n) {
      // The server stops reading once it has cut the client off.
      if (c.send(wire(gamePacket(numberedMovement(player, n, r.size))))) break;
    }
    // Cut off while the zone is still held: a ping behind the flood is not answered.
    (void)c.send(wire(pingPacket()));
    bool answered = false;
    for (auto got = c.readPacket(); got && got->size() >= 4; got = c.readPacket()) answered |= getBE16(*got, 2) == 11;
    EXPECT_FALSE(answered) << r.err;
    hold.release();
    EXPECT_EQ(nextEnd().message(), r.err);
    // Only what the zone had taken ran, in order.
    const std::vector<bytes> ran = takeMessages();
    EXPECT_LT(ran.size(), 100u) << r.err;
    for (std::uint32_t n = 0; n < ran.size(); ++n)
      EXPECT_EQ(ran[n], numberedMovement(player, n, r.size)) << r.err << " " << n;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(leaves, static_cast<int>(std::size(rows)));
}

TEST_F(WorldPortTest, AConnectionTheServerClosedHandsTheZoneNothingItHeld) {
  world.tasks = newServiceTasks();
  testing::gameClient c = joined();
  zoneHold hold(*rt);
  for (std::uint32_t n = 0; n < 200; ++n) ASSERT_FALSE(c.send(wire(gamePacket(numberedMovement(player, n)))));
  // Answered once the reader has read (and held) every message before it.
  ASSERT_FALSE(c.send(wire(pingPacket())));
  auto answer = c.readPacket();
  ASSERT_TRUE(answer) << answer.error().message();
  world.tasks->stopping().close();
  // The zone is let go once the connection's leave waits for it, so the
  // feeder had no room to hand over more meanwhile.
  auto zones = snapshot(*rt);
  ASSERT_TRUE(zones) << zones.error().message();
  const std::shared_ptr<zoneRuntime> zone = zones->zones.at(950);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (zone->commands.size() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  hold.release();
  world.tasks->done().wait();
  EXPECT_EQ(nextEnd(), closedConnection());
  // Only what the zone had taken ran, in order; then the leave.
  const std::vector<bytes> ran = takeMessages();
  EXPECT_LE(ran.size(), 64u);
  for (std::uint32_t n = 0; n < ran.size(); ++n) EXPECT_EQ(ran[n], numberedMovement(player, n)) << n;
  std::lock_guard lock(mu);
  EXPECT_EQ(leaves, 1);
}

TEST_F(WorldPortTest, TheLogoutReplyFollowsWhatTheCallOffSentTheClient) {
  testing::gameClient c = joined();
  constexpr std::uint32_t castAborted = 0x11223344;
  std::promise<void> read;
  const std::shared_future<void> firstRead = read.get_future().share();
  struct reader {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~reader() { (*this)(); }
  } readFirst{read};
  {
    std::lock_guard lock(mu);
    // The call-off sends the client a message through the zone's batch, and
    // the zone stays in the same pass until the client has read something
    // (or a while has passed: the writer may wait for the pass to end): what
    // it reads first shows which went out first.
    messageHook = [firstRead](server& zone, const std::shared_ptr<worldClient>& client,
                              std::span<const std::uint8_t> m) {
      if (m.size() < 20 || getU32(m, 0) != characterActionMessage || getU32(m, 16) != castAbortAction) return;
      combatOutbox outbox;
      queuePacket(outbox, client, sharePacket(messagePacket(castAborted, characterIdentity, client->id, bytes(8))));
      sendCombatUpdates(zone, outbox);
      zoneRequest hold{false, std::make_shared<zoneFn>([firstRead](server&) {
                         (void)firstRead.wait_for(std::chrono::seconds(1));
                         return error{};
                       }),
                       reply<error>()};
      EXPECT_FALSE(zone.zone->commands.send(std::move(hold)));
    };
  }
  ASSERT_FALSE(c.send(wire(gamePacket(characterAction(player, logoutAction)))));
  ASSERT_FALSE(c.send(wire(gamePacket(characterAction(player, castAbortAction)))));
  auto first = c.readPacket();
  readFirst();
  ASSERT_TRUE(first) << first.error().message();
  auto second = c.readPacket();
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_GE(first->size(), 24u);
  ASSERT_GE(second->size(), 40u);
  EXPECT_EQ(getBE32(*first, 20), castAborted) << "what the call-off sent, first";
  EXPECT_EQ(getBE32(*second, 20), characterActionMessage);
  EXPECT_EQ(getBE32(*second, 36), logoutReplyAction) << "then the logout reply";
}

TEST_F(WorldPortTest, ALogoutCalledOffBeforeItsDeadlineKeepsThePlayerWhileTheZoneIsBehind) {
  // A player in a zone of its own: its countdown, started after the row's
  // deadline (if any) and ending no earlier, shows that the row's has passed.
  constexpr std::uint32_t witness = 8;
  addPlayer(witness, "Witness", 951);
  auto zones = snapshot(*rt);
  ASSERT_TRUE(zones) << zones.error().message();
  const std::shared_ptr<zoneRuntime> zone = zones->zones.at(950);
  const struct {
    const char* what;
    std::uint32_t cancel;
    bool withTheLogout;  // sent right behind the 120, which the zone runs just before it falls behind
  } rows[] = {
      {"87 two seconds before the deadline", standAction, false},
      {"121 two seconds before the deadline", logoutCancelAction, false},
      {"108 behind a 120 that runs just before the zone falls behind", castAbortAction, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    world.loginAdmissions->record(witness, "127.0.0.1");
    testing::gameClient w = connect();
    ASSERT_FALSE(w.send(wire(joinPacket(witness))));
    roundTrip(w);
    testing::gameClient c = joined();
    (void)takeMessages();
    int leavesBefore;
    {
      std::lock_guard lock(mu);
      leavesBefore = leaves;
    }
    const auto hold = std::make_shared<zoneHold>();
    std::vector<bytes> ran;
    if (r.withTheLogout) {
      std::lock_guard lock(mu);
      messageHook = [hold](server& z, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t> m) {
        if (m.size() >= 20 && getU32(m, 0) == characterActionMessage && getU32(m, 16) == logoutAction)
          hold->hold(*z.zone);
      };
    } else {
      ASSERT_FALSE(c.send(wire(gamePacket(characterAction(player, logoutAction)))));
      roundTrip(c);
      (void)takeMessages();
      clock.advance(28s);
      hold->hold(*zone);
    }
    if (r.withTheLogout) ran.push_back(characterAction(player, logoutAction));
    ran.push_back(characterAction(player, r.cancel));
    for (std::uint32_t n = 0; n < 100; ++n) ran.push_back(numberedMovement(player, n));
    for (const bytes& m : ran) ASSERT_FALSE(c.send(wire(gamePacket(m))));
    // Answered once everything before it was read.
    ASSERT_FALSE(c.send(wire(pingPacket())));
    auto answer = c.readPacket();
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_EQ(getBE16(*answer, 2), 11);
    if (r.withTheLogout) {
      // The zone ran the 120 and holds the call-off: the logout's step is done.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (zone->queuedMessages() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      ASSERT_EQ(zone->queuedMessages(), 1u);
      std::lock_guard lock(mu);
      messageHook = nullptr;
    }
    ASSERT_FALSE(w.send(wire(gamePacket(characterAction(witness, logoutAction)))));
    passBarrier(w);
    clock.advance(30s);
    auto closed = w.closedByServer();
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_TRUE(*closed);
    EXPECT_FALSE(nextEnd());
    hold->release();

    // The call-off's reply, then everything the client sent ran, and it
    // still plays.
    auto reply = c.readPacket();
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_GE(reply->size(), 40u);
    EXPECT_EQ(getBE32(*reply, 20), characterActionMessage);
    EXPECT_EQ(getBE32(*reply, 36), logoutReplyAction);
    roundTrip(c);
    {
      std::vector<bytes> witnessed = takeMessages();
      std::erase_if(witnessed, [](const bytes& m) { return getU32(m, 8) == witness; });
      EXPECT_EQ(witnessed.size(), ran.size());
      EXPECT_TRUE(witnessed == ran) << "each once, in order";
      std::lock_guard lock(mu);
      EXPECT_EQ(leaves, leavesBefore + 1) << "the witness alone left";
    }
    // A later logout starts a deadline of its own.
    ASSERT_FALSE(c.send(wire(gamePacket(characterAction(player, logoutAction)))));
    roundTrip(c);
    clock.advance(30s);
    closed = c.closedByServer();
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_TRUE(*closed);
    EXPECT_FALSE(nextEnd());
  }
}

TEST_F(WorldPortTest, WhatWasReadBeforeTheLogoutsDeadlineRunsBeforeTheLeave) {
  testing::gameClient c = joined();
  ASSERT_FALSE(c.send(wire(gamePacket(characterAction(player, logoutAction)))));
  roundTrip(c);
  (void)takeMessages();
  zoneHold hold(*rt);
  // More than the zone's queue takes from one connection: the rest is held.
  std::vector<bytes> sent;
  for (std::uint32_t n = 0; n < 100; ++n) sent.push_back(numberedMovement(player, n));
  for (const bytes& m : sent) ASSERT_FALSE(c.send(wire(gamePacket(m))));
  ASSERT_FALSE(c.send(wire(pingPacket())));
  auto answer = c.readPacket();
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(getBE16(*answer, 2), 11);
  clock.advance(30s);
  auto closed = c.closedByServer();
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_TRUE(*closed);
  hold.release();
  EXPECT_FALSE(nextEnd());
  const std::vector<bytes> ran = takeMessages();
  EXPECT_EQ(ran.size(), sent.size());
  EXPECT_TRUE(ran == sent) << "each once, in order";
  std::lock_guard lock(mu);
  EXPECT_EQ(messagesAtLeave, std::vector<std::size_t>{sent.size()}) << "then the leave";
}

TEST_F(WorldPortTest, LinesHeldAtALeaveReachTheChatAfterTheOneUnderWay) {
  testing::gameClient c = joined();
  std::mutex deliveryMu;
  std::condition_variable delivering;
  std::vector<std::string> delivered;
  {
    std::lock_guard lock(mu);
    deliveryHook = [&](const std::string& text) {
      std::unique_lock lock(deliveryMu);
      // The first line waits a while for any other to overtake it.
      if (text == "first") delivering.wait_for(lock, 1s, [&] { return !delivered.empty(); });
      delivered.push_back(text);
      delivering.notify_all();
      return error{};
    };
  }
  zoneHold hold(*rt);
  // The feeder hands the first line to the zone and waits for it; the others
  // are held until the close hands them to the leave.
  for (const char* text : {"first", "second", "third"}) ASSERT_FALSE(c.send(wire(vicinityPacket(3, text, 0))));
  ASSERT_FALSE(c.send(wire(pingPacket())));
  auto answer = c.readPacket();
  ASSERT_TRUE(answer) << answer.error().message();
  auto zones = snapshot(*rt);
  ASSERT_TRUE(zones) << zones.error().message();
  const std::shared_ptr<zoneRuntime> zone = zones->zones.at(950);
  const auto waitFor = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return zone->queuedMessages() == 1; })) << "the first line waits for the zone";
  c.close();
  ASSERT_TRUE(waitFor([&] { return zone->commands.size() == 1; })) << "the leave waits";
  hold.release();
  EXPECT_FALSE(nextEnd());
  std::lock_guard lock(deliveryMu);
  EXPECT_EQ(delivered, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(WorldPortTest, TheStopClosesEveryJoinedConnection) {
  world.tasks = newServiceTasks();
  testing::gameClient a = joined();
  world.loginAdmissions->record(player, "127.0.0.1");
  testing::gameClient idle = connect();
  roundTrip(idle, joinedAs::none);
  world.tasks->stopping().close();
  world.tasks->done().wait();
  for (testing::gameClient* c : {&a, &idle}) {
    auto closed = c->closedByServer();
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_TRUE(*closed);
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(nextEnd(), closedConnection());
  std::lock_guard lock(mu);
  EXPECT_EQ(leaves, 1);
}

}  // namespace
}  // namespace qv
