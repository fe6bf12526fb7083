// The zone task: requests and observations, sleeping and waking, the tick
// steps and their order, slow steps, mission hand-over, the order of commands,
// game messages and leaves, quiescing and the stop.
// Time is a manual clock; the steps of the other subsystems are fakes that
// record what ran.
#include "simulation/zone_loop.hpp"
#include "dispatch/dispatch.hpp"
#include "world/zone_runtime.hpp"

#include "missions/accepted_mission.hpp"
#include "world/npc_population.hpp"

#include "../world/runtime_support.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "support/test_zone.hpp"
#include "world/output.hpp"

#include "task/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <string_view>
#include <thread>

namespace qv {
namespace {

// A game message handed to the zone as the world port hands it.
error sendPacket(zoneRuntime& rt, std::shared_ptr<worldClient> client, std::vector<std::uint8_t> body) {
  return sendZoneRequest(rt, std::make_shared<zonePacket>(std::move(client), std::move(body)), false);
}

using namespace std::chrono_literals;

// What the fake steps did, in order; written by the zone task, read by the test.
class recorder {
 public:
  void add(std::string what) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> take() {
    std::lock_guard g(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

std::vector<std::uint8_t> missionBody(std::uint32_t first, std::size_t size, std::uint32_t at24, std::uint32_t at48) {
  std::vector<std::uint8_t> b(size);
  auto put = [&](std::size_t at, std::uint32_t v) {
    if (at + 4 > b.size()) return;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put(0, first);
  put(24, at24);
  put(48, at48);
  return b;
}

class ZoneRuntimeTest : public ::testing::Test {
 protected:
  ZoneRuntimeTest() { services.clock = &clock; }

  std::unique_ptr<server> zoneState(bool populationDefinitions) {
    worldServices s = services;
    if (populationDefinitions) s.populations = std::make_shared<const npcPopulationTable>();
    auto zone = newZone(s, 48600, clock.wallNow(), 0, {});
    zone->playfield = 4001;
    return zone;
  }

  // Steps that record their names; the tick steps also their tick time.
  zoneSteps recordingSteps() {
    zoneSteps s;
    auto tick = [this](std::string name) {
      return [this, name](server&, wallTime at) {
        rec.add(name);
        tickTimes.push_back(at);
      };
    };
    const std::pair<const char*, zoneSteps::tick zoneSteps::*> ticks[] = {
        {"advanceZoneCrossings", &zoneSteps::advanceZoneCrossings},
        {"advancePlayerMovement", &zoneSteps::advancePlayerMovement},
        {"refreshPlayerInterest", &zoneSteps::refreshPlayerInterest},
        {"advanceMissions", &zoneSteps::advanceMissions},
        {"advanceCorpseExpiry", &zoneSteps::advanceCorpseExpiry},
        {"expirePets", &zoneSteps::expirePets},
    };
    for (const auto& [name, member] : ticks) s.*member = tick(name);
    for (const auto& [name, member] : partSteps) {
      s.*member = [step = tick(name)](server& zone, wallTime at, actionSlice) { step(zone, at); };
    }
    s.stopNavigation = [this](server&) { rec.add("stopNavigation"); };
    s.activatePopulation = [this](server& zone) {
      rec.add("activatePopulation");
      zone.populationLoaded = true;
      return error{};
    };
    return s;
  }

  // The steps of the 250 ms step that are given its parts.
  static constexpr std::pair<const char*, zoneSteps::partTick zoneSteps::*> partSteps[] = {
      {"advanceNPCRespawns", &zoneSteps::advanceNPCRespawns},
      {"advanceNPCs", &zoneSteps::advanceNPCs},
      {"advanceEquipment", &zoneSteps::advanceEquipment},
      {"advanceItemEffects", &zoneSteps::advanceItemEffects},
      {"advanceNanos", &zoneSteps::advanceNanos},
      {"advanceCombat", &zoneSteps::advanceCombat},
      {"advanceRegeneration", &zoneSteps::advanceRegeneration},
  };

  error run(zoneRuntime& rt, std::function<error(server&)> f, bool observe) {
    return sendZoneRequest(rt, std::make_shared<zoneFn>(std::move(f)), observe);
  }
  // One round trip: every tick that was due when it was sent has run.
  void sync(zoneRuntime& rt) {
    ASSERT_FALSE(run(
        rt, [](server&) { return error{}; }, true));
  }
  void stop(zoneRuntime& rt) {
    rt.stopping.close();
    rt.done.wait();
  }

  static std::vector<std::string> without(std::vector<std::string> calls, const std::vector<std::string>& names) {
    std::erase_if(calls, [&](const std::string& c) { return std::find(names.begin(), names.end(), c) != names.end(); });
    return calls;
  }

  // The 250 ms step, in its order.
  const std::vector<std::string> actionSteps{"refreshPlayerInterest", "advanceMissions", "advanceCorpseExpiry",
                                             "advanceNPCRespawns",    "advanceNPCs",     "advanceEquipment",
                                             "advanceItemEffects",    "advanceNanos",    "advanceCombat",
                                             "advanceRegeneration"};

  manualClock clock;
  worldServices services;
  recorder rec;
  std::vector<wallTime> tickTimes;  // zone task only, read after a round trip
};

TEST_F(ZoneRuntimeTest, SleepingZoneWakesOnlyForRequestsThatAreNotObservations) {
  zoneSteps steps = recordingSteps();
  int attempts = 0;
  steps.activatePopulation = [&](server& zone) {
    rec.add("activatePopulation");
    if (++attempts == 1) return errorf("npc restore failed");
    zone.populationLoaded = true;
    return error{};
  };
  auto rt = newZoneRuntime(zoneState(true), steps);

  // An observation looks without waking, and no ticker starts.
  EXPECT_FALSE(run(
      *rt, [](server& zone) { return zone.populationLoaded ? errorf("woken") : error{}; }, true));
  clock.advance(2s);
  sync(*rt);
  EXPECT_EQ(rec.take(), std::vector<std::string>{});

  // A failed wake answers with its error and does not run the command.
  bool ran = false;
  error err = run(
      *rt,
      [&](server&) {
        ran = true;
        return error{};
      },
      false);
  EXPECT_EQ(err.message(), "npc restore failed");
  EXPECT_FALSE(ran);
  clock.advance(2s);
  sync(*rt);
  EXPECT_EQ(rec.take(), std::vector<std::string>{"activatePopulation"});

  // The next one wakes it: the timers that ran out meanwhile catch up, then
  // the command runs and the tickers start.
  EXPECT_FALSE(run(
      *rt,
      [&](server&) {
        rec.add("command");
        return error{};
      },
      false));
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"activatePopulation", "expirePets", "advanceCorpseExpiry",
                                                  "advanceNPCRespawns", "command"}));
  clock.advance(250ms);
  sync(*rt);
  const auto ticked = rec.take();
  EXPECT_NE(std::find(ticked.begin(), ticked.end(), "advanceNPCs"), ticked.end());
  EXPECT_NE(std::find(ticked.begin(), ticked.end(), "advancePlayerMovement"), ticked.end());
  stop(*rt);
}

TEST_F(ZoneRuntimeTest, EndedZoneAnswersWithTheClosedConnectionError) {
  auto rt = newZoneRuntime(zoneState(false), recordingSteps());
  stop(*rt);
  auto client = std::make_shared<worldClient>();
  EXPECT_EQ(joinWorldClient(*rt, client, 1), closedConnection());
  EXPECT_EQ(sendPacket(*rt, client, {0, 0, 0, 1}), closedConnection());
  leaveWorldClient(*rt, client);
  EXPECT_EQ(run(
                *rt, [](server&) { return error{}; }, true),
            closedConnection());
}

TEST_F(ZoneRuntimeTest, PacketsOfClientsTheZoneNoLongerHoldsAreDropped) {
  auto zone = zoneState(false);
  auto replaced = std::make_shared<worldClient>(), current = std::make_shared<worldClient>(),
       gone = std::make_shared<worldClient>();
  replaced->id = current->id = 7;
  gone->id = 9;
  zone->characters[7] = std::make_shared<character>();
  zone->characters[7]->id = 7;
  zone->clients[7] = current;
  zoneSteps steps = recordingSteps();
  std::vector<const worldClient*> handled;  // zone task; read after the answers
  steps.handleWorldMessage = [&](server&, const std::shared_ptr<worldClient>& c, std::span<const std::uint8_t>) {
    handled.push_back(c.get());
    return errorf("handled");
  };
  auto rt = newZoneRuntime(std::move(zone), steps);
  EXPECT_FALSE(sendPacket(*rt, replaced, {0, 0, 0, 1}));
  EXPECT_FALSE(sendPacket(*rt, gone, {0, 0, 0, 1}));
  EXPECT_EQ(sendPacket(*rt, current, {0, 0, 0, 1}).message(), "handled");
  EXPECT_EQ(handled, std::vector<const worldClient*>{current.get()});
  stop(*rt);
}

TEST_F(ZoneRuntimeTest, MovementRelaysOfRequestsGoOutTogetherAtTheNextMovementTick) {
  auto zone = zoneState(false);
  testing::scriptedClients clients;
  for (std::uint32_t id : {1u, 2u}) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->playfield = zone->playfield;
    zone->characters[id] = c;
    attachViewer(zone->viewers, clients.connectTo(*zone, id));
  }
  zone->clients.at(2)->players.insert(1);
  auto rt = newZoneRuntime(std::move(zone), recordingSteps());
  const auto relay = [&](std::uint8_t step) {
    return run(
        *rt,
        [step](server& z) {
          relayMovement(z, z.playfield, 1,
                        messagePacket(0x11223355, characterIdentity, 1, std::vector<std::uint8_t>(36, step)));
          return error{};
        },
        false);
  };
  ASSERT_FALSE(relay(1));
  ASSERT_FALSE(relay(2));
  EXPECT_TRUE(clients.received(2).empty());  // no movement tick came yet
  clock.advance(17ms);
  sync(*rt);
  const auto got = clients.received(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][messageHeaderSize], 1);
  EXPECT_EQ(got[1][messageHeaderSize], 2);
  EXPECT_EQ(getU32(got[1], 12), 2u);
  EXPECT_TRUE(clients.received(1).empty());
  stop(*rt);
}

TEST_F(ZoneRuntimeTest, RequestsQueuedTogetherRunInOrderAndAStopBetweenThemEndsTheRest) {
  auto rt = newZoneRuntime(zoneState(false), recordingSteps());
  std::vector<int> ran;  // zone task; read after the answers
  std::promise<void> queued;
  std::shared_future<void> allQueued = queued.get_future().share();
  std::vector<reply<error>> answers;
  const auto post = [&](std::function<error(server&)> f) {
    zoneRequest request{false, std::make_shared<zoneFn>(std::move(f)), reply<error>()};
    answers.push_back(request.done);
    ASSERT_FALSE(rt->commands.send(std::move(request)));
  };
  // The first holds the zone until 80 more wait behind it (more than one turn
  // takes); the 61st stops the zone.
  post([&, allQueued](server&) {
    allQueued.wait();
    ran.push_back(0);
    return error{};
  });
  for (int i = 1; i <= 80; ++i) {
    post([&, i](server&) {
      ran.push_back(i);
      if (i == 61) rt->stopping.close();
      return error{};
    });
  }
  queued.set_value();
  for (int i = 0; i <= 80; ++i) {
    const auto answer = answers[static_cast<std::size_t>(i)].getUntil(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(is(*answer, closedConnection()), i > 61) << i;
  }
  rt->done.wait();
  std::vector<int> expected(62);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(ran, expected);
}

TEST_F(ZoneRuntimeTest, JoinOfACharacterThatLeftTheZoneIsRefused) {
  auto zone = zoneState(false);
  zone->characters[42] = std::make_shared<character>();
  zoneSteps steps = recordingSteps();
  steps.joinWorldClient = [this](server&, const std::shared_ptr<worldClient>&, std::uint32_t player) {
    rec.add(fmt::format("join {}", player));
    return error{};
  };
  // Within a world runtime the zone must still hold the character.
  auto rt = newZoneRuntime(std::move(zone), steps, std::make_shared<mailboxChannel<missionOperation>>(0));
  auto client = std::make_shared<worldClient>();
  EXPECT_EQ(joinWorldClient(*rt, client, 43), characterChangedZone());
  EXPECT_FALSE(joinWorldClient(*rt, client, 42));
  stop(*rt);
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"join 42", "stopNavigation"}));

  // A zone outside any world runtime admits what it is given.
  auto alone = newZoneRuntime(zoneState(false), steps);
  EXPECT_FALSE(joinWorldClient(*alone, client, 43));
  EXPECT_EQ(rec.take(), std::vector<std::string>{"join 43"});
  stop(*alone);
}

TEST(MissionMessageTest, RecognisesTheMessagesTheDirectoryRuns) {
  struct row {
    std::vector<std::uint8_t> body;
    bool mission;
  };
  const std::vector<row> rows = {
      {missionBody(0x212C487A, 4, 0, 0), true},
      {missionBody(0x212C487A, 80, 0, 0), true},
      {{0x21, 0x2C, 0x48}, false},
      {missionBody(0x52526858, 56, 5, 56001), true},
      {missionBody(0x52526858, 56, 84, 56003), true},
      {missionBody(0x52526858, 56, 5, 56003), false},
      {missionBody(0x52526858, 56, 84, 56001), false},
      {missionBody(0x52526858, 55, 5, 56001), false},
      {missionBody(0x52526858, 57, 5, 56001), false},
      {missionBody(0x52526859, 56, 5, 56001), false},
      {{}, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(runsOnDirectory(rows[i].body), rows[i].mission) << "row " << i;
  }
}

TEST_F(ZoneRuntimeTest, MissionMessagesGoToTheWorldDirectory) {
  auto zone = zoneState(false);
  auto client = std::make_shared<worldClient>();
  client->id = 7;
  zone->characters[7] = std::make_shared<character>();
  zone->clients[7] = client;
  zoneSteps steps = recordingSteps();
  steps.handleWorldMessage = [this](server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t> b) {
    rec.add(fmt::format("zone ran {} bytes", b.size()));
    return error{};
  };
  auto directory = std::make_shared<mailboxChannel<missionOperation>>(0);
  auto rt = newZoneRuntime(std::move(zone), steps, directory);

  // The directory runs it and answers the zone request itself.
  const auto retirement = missionBody(0x52526858, 56, 5, 56001);
  error answer;
  std::jthread sender([&] { answer = sendPacket(*rt, client, retirement); });
  std::optional<missionOperation> op = directory->box.receive();
  ASSERT_TRUE(op);
  EXPECT_EQ(op->zone, rt);
  ASSERT_TRUE(op->packet);
  EXPECT_EQ(op->packet->client, client);
  EXPECT_EQ(op->packet->body, retirement);
  ASSERT_TRUE(op->done);
  op->done->set(errorf("retired by the directory"));
  sender.join();
  EXPECT_EQ(answer.message(), "retired by the directory");

  // The same body with other words is the zone's own.
  EXPECT_FALSE(sendPacket(*rt, client, missionBody(0x52526858, 56, 5, 56003)));
  EXPECT_EQ(rec.take(), std::vector<std::string>{"zone ran 56 bytes"});
  stop(*rt);
}

// What a test zone's fake steps record of a connection's messages: the
// handled messages by their first byte, and the leave.
class ConnectionOrderTest : public ZoneRuntimeTest {
 protected:
  // A zone that holds players 1 and 2 on their connections and records
  // every message and leave; `holdZone` then keeps it busy until `release`.
  std::shared_ptr<zoneRuntime> start(zoneSteps steps, std::shared_ptr<missionOperationChannel> directory = nullptr) {
    auto zone = zoneState(false);
    for (const std::uint32_t id : {1u, 2u}) {
      auto c = std::make_shared<worldClient>();
      c->id = id;
      clients.push_back(c);
      auto p = std::make_shared<character>();
      p->id = id;
      p->missions.push_back(std::make_shared<acceptedMission>());
      zone->characters[id] = p;
      zone->clients[id] = c;
    }
    steps.handleWorldMessage = [this](server&, const std::shared_ptr<worldClient>& c, std::span<const std::uint8_t> b) {
      rec.add(fmt::format("{} message {}", c->id, b[0]));
      if (onMessage) onMessage(b[0]);
      return error{};
    };
    steps.leaveWorldClient = [this](server& z, const std::shared_ptr<worldClient>& c) {
      z.clients.erase(c->id);
      rec.add(fmt::format("{} leaves", c->id));
    };
    return newZoneRuntime(std::move(zone), steps, std::move(directory));
  }
  void holdZone(zoneRuntime& rt) {
    zoneRequest hold{false, std::make_shared<zoneFn>([held = released](server&) {
                       held.wait();
                       return error{};
                     }),
                     reply<error>()};
    ASSERT_FALSE(rt.commands.send(std::move(hold)));
  }
  void release() {
    if (!isReleased.exchange(true)) gate.set_value();
  }
  ~ConnectionOrderTest() override { release(); }

  static std::shared_ptr<zonePacket> packet(const std::shared_ptr<worldClient>& c, std::vector<std::uint8_t> body) {
    return std::make_shared<zonePacket>(c, std::move(body));
  }
  // A game message of `c` whose first byte is `n`, queued as the world port queues it.
  reply<error> post(zoneRuntime& rt, const std::shared_ptr<worldClient>& c, std::vector<std::uint8_t> body) {
    zoneRequest message{false, packet(c, std::move(body)), reply<error>()};
    const reply<error> answer = message.done;
    EXPECT_FALSE(rt.postMessage(*c, std::move(message)));
    return answer;
  }
  static std::vector<std::uint8_t> numbered(std::uint8_t n) { return std::vector<std::uint8_t>(16, n); }
  reply<error> leave(zoneRuntime& rt, const std::shared_ptr<worldClient>& c,
                     std::vector<std::shared_ptr<zoneCommand>> first = {}) {
    auto command = std::make_shared<zoneLeave>(c);
    command->first = std::move(first);
    zoneRequest request{false, std::move(command), reply<error>()};
    const reply<error> answer = request.done;
    EXPECT_FALSE(rt.commands.send(std::move(request)));
    return answer;
  }
  // What was recorded, without the ticks.
  std::vector<std::string> recorded() {
    std::vector<std::string> out = rec.take();
    std::erase_if(out, [](const std::string& s) {
      return s.starts_with("advance") || s == "expirePets" || s == "stopNavigation";
    });
    return out;
  }

  std::vector<std::shared_ptr<worldClient>> clients;
  std::function<void(std::uint8_t)> onMessage;  // zone task, after a message ran
  std::promise<void> gate;
  std::atomic<bool> isReleased{false};
  std::shared_future<void> released = gate.get_future().share();
};

// The directory runs the mission removal and the mission return on the
// zone's player (as the real one does, by running a command on the zone);
// the connection's leave must not overtake them, wherever they are when it
// comes. A leave still waiting when the zone stops runs then.
TEST_F(ConnectionOrderTest, ALeaveWaitsForTheMessagesTheDirectoryRuns) {
  enum class where { queued, heldByTheLeave, withTheDirectory, withTheDirectoryAtTheStop };
  struct row {
    const char* name;
    where at;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> carriedOut{"removal finds 1", "return finds 1", "1 leaves"};
  const std::vector<row> rows = {
      {"both queued", where::queued, carriedOut},
      {"both held by the leave", where::heldByTheLeave, carriedOut},
      {"the removal with the directory, the return held by the leave", where::withTheDirectory, carriedOut},
      {"the removal with the directory when the zone stops", where::withTheDirectoryAtTheStop, {"1 leaves"}},
  };
  const auto removal = missionBody(0x212C487A, 40, 0, 0), giveBack = missionBody(0x52526858, 56, 5, 56001);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rec.take();
    clients.clear();
    auto directory = std::make_shared<mailboxChannel<missionOperation>>(8);
    auto rt = start(recordingSteps(), directory);
    std::promise<void> taken, answer;
    std::jthread directoryTask([&, answerNow = answer.get_future()]() mutable {
      for (int n = 0; n < 2; ++n) {
        std::optional<missionOperation> op = directory->box.receive();
        if (!op) return;
        if (n == 0) taken.set_value();
        if (n == 0 && r.at >= where::withTheDirectory) answerNow.wait();
        const char* what = getU32(op->packet->body, 0) == 0x212C487A ? "removal" : "return";
        const auto c = op->packet->client;
        op->done->set(run(
            *op->zone,
            [&, what, c](server& z) {
              const auto it = z.clients.find(c->id);
              character& p = *z.characters.at(c->id);
              if (it == z.clients.end() || it->second != c) {
                rec.add(fmt::format("{} finds nobody", what));
              } else {
                rec.add(fmt::format("{} finds {}", what, c->id));
                if (std::string_view(what) == "removal") p.missions.clear();  // the mission is gone
              }
              return error{};
            },
            false));
      }
    });
    const auto& c = clients[0];
    std::vector<reply<error>> answers;
    reply<error> left;
    switch (r.at) {
      case where::queued:
        holdZone(*rt);
        answers.push_back(post(*rt, c, removal));
        answers.push_back(post(*rt, c, giveBack));
        left = leave(*rt, c);
        break;
      case where::heldByTheLeave:
        holdZone(*rt);
        left = leave(*rt, c, {packet(c, removal), packet(c, giveBack)});
        break;
      case where::withTheDirectory:
      case where::withTheDirectoryAtTheStop:
        answers.push_back(post(*rt, c, removal));
        taken.get_future().wait();
        left = leave(*rt, c, {packet(c, giveBack)});
        sync(*rt);  // the zone has taken the leave
        break;
    }
    release();
    if (r.at == where::withTheDirectoryAtTheStop) {
      stop(*rt);
      EXPECT_FALSE(left.get());
      answer.set_value();
    } else {
      answer.set_value();
      EXPECT_FALSE(left.get());
      for (const auto& a : answers) EXPECT_FALSE(a.get());
      EXPECT_FALSE(run(
          *rt, [](server& z) { return z.characters.at(1)->missions.empty() ? error{} : errorf("mission kept"); },
          true));
      stop(*rt);
    }
    EXPECT_EQ(recorded(), r.expected);
    directory->box.close();
    directoryTask.join();
    gate = {};
    isReleased = false;
    released = gate.get_future().share();
  }
}

// Past a run of commands a waiting game message goes; a few commands still
// all go before the game messages queued ahead of them.
TEST_F(ConnectionOrderTest, AFloodOfCommandsLetsTheGameMessagesThrough) {
  auto rt = start(recordingSteps());
  holdZone(*rt);
  const reply<error> moved = post(*rt, clients[0], numbered(1));
  constexpr int commands = 100;
  std::vector<reply<error>> answers;
  for (int i = 0; i < commands; ++i) {
    zoneRequest request{false, std::make_shared<zoneFn>([this, i](server&) {
                          rec.add(fmt::format("command {}", i));
                          return error{};
                        }),
                        reply<error>()};
    answers.push_back(request.done);
    ASSERT_FALSE(rt->commands.send(std::move(request)));
  }
  release();
  for (const auto& a : answers) EXPECT_FALSE(a.get());
  EXPECT_FALSE(moved.get());
  const std::vector<std::string> ran = recorded();
  ASSERT_EQ(ran.size(), commands + 1u);
  const auto at = std::find(ran.begin(), ran.end(), "1 message 1") - ran.begin();
  EXPECT_LE(at, 32) << "the game message waited behind every command";
  EXPECT_GE(at, 8) << "the commands did not go first";
  stop(*rt);
}

// A zone behind: the second connection's one message waits one round of the
// connections, not behind the first one's 64.
TEST_F(ConnectionOrderTest, AZoneBehindServesTheConnectionsInTurn) {
  auto rt = start(recordingSteps());
  holdZone(*rt);
  std::vector<reply<error>> answers;
  for (std::uint8_t n = 1; n <= 64; ++n) answers.push_back(post(*rt, clients[0], numbered(n)));
  answers.push_back(post(*rt, clients[1], numbered(1)));
  EXPECT_EQ(rt->queuedMessages(), 65u);
  release();
  for (const auto& a : answers) EXPECT_FALSE(a.get());
  std::vector<std::string> expected{"1 message 1", "2 message 1"};
  for (int n = 2; n <= 64; ++n) expected.push_back(fmt::format("1 message {}", n));
  EXPECT_EQ(recorded(), expected);
  EXPECT_EQ(rt->queuedMessages(), 0u);
  stop(*rt);
}

// A leave that runs a hundred messages of its connection lets the ticks that
// fall due meanwhile run between them.
TEST_F(ConnectionOrderTest, ALongLeaveLetsTheTicksRunBetweenItsMessages) {
  auto rt = start(recordingSteps());
  // Every tick of the start has run.
  sync(*rt);
  rec.take();
  holdZone(*rt);
  for (std::uint8_t n = 1; n <= 64; ++n) post(*rt, clients[0], numbered(n));
  std::vector<std::shared_ptr<zoneCommand>> first;
  for (std::uint8_t n = 65; n <= 100; ++n) first.push_back(packet(clients[0], numbered(n)));
  // The tenth message takes long enough for a movement tick to fall due.
  onMessage = [this](std::uint8_t n) {
    if (n == 10) clock.advance(20ms);
  };
  const reply<error> left = leave(*rt, clients[0], std::move(first));
  release();
  EXPECT_FALSE(left.get());
  const std::vector<std::string> ran = rec.take();
  const auto movement = std::find(ran.begin(), ran.end(), "advancePlayerMovement");
  const auto last = std::find(ran.begin(), ran.end(), "1 message 100");
  ASSERT_NE(last, ran.end());
  EXPECT_LT(movement - ran.begin(), last - ran.begin()) << "no tick ran during the leave";
  stop(*rt);
}

TEST_F(ZoneRuntimeTest, SlowStepsAreLogged) {
  logCapture log("zone_slow_steps");
  std::atomic<std::int64_t> runTime{0};
  zoneSteps steps = recordingSteps();
  steps.advanceRegeneration = [&](server&, wallTime, actionSlice) { clock.advance(nanoseconds(runTime.load())); };
  auto rt = newZoneRuntime(zoneState(false), steps);
  sync(*rt);  // the tickers run from the clock's start

  // On time, running 99 ms: not logged.
  runTime = nanoseconds(99ms).count();
  clock.advance(250ms);
  sync(*rt);
  // The next tick (due at 500 ms) starts 150 ms late and runs 10 ms.
  runTime = nanoseconds(10ms).count();
  clock.advance(301ms);
  sync(*rt);
  stop(*rt);

  std::vector<std::string> actions = log.lines();
  std::erase_if(actions, [](const std::string& l) { return l.find("phase=NPC and actions") == std::string::npos; });
  EXPECT_EQ(actions, std::vector<std::string>{
                         "Slow simulation tick: playfield=4001 phase=NPC and actions delay=150ms elapsed=10ms"});
}

TEST_F(ZoneRuntimeTest, ActionStepsRunInOrderWithTheirTickTime) {
  auto rt = newZoneRuntime(zoneState(false), recordingSteps());
  sync(*rt);
  const wallTime start = clock.wallNow();
  clock.advance(260ms);  // each step gets the time its tick was due, not the time it ran
  sync(*rt);
  EXPECT_EQ(without(rec.take(), {"advanceZoneCrossings", "advancePlayerMovement"}), actionSteps);
  stop(*rt);
  // Movement's first pending tick was due at 16.67 ms, the crossings' at 100 ms
  // and the actions' at 250 ms.
  std::set<wallTime> due(tickTimes.begin(), tickTimes.end());
  EXPECT_EQ(due, (std::set<wallTime>{start + nanoseconds(16'666'666), start + 100ms, start + 250ms}));
}

TEST_F(ZoneRuntimeTest, ACrowdedZoneRunsTheActionStepInPartsOverItsPeriod) {
  // Every action step notes the parts it ran for and its tick time.
  zoneSteps steps = recordingSteps();
  std::vector<std::pair<std::string, std::uint32_t>> ran;
  std::vector<wallTime> actionTimes;
  const std::pair<const char*, zoneSteps::tick zoneSteps::*> zoneWide[] = {
      {"refreshPlayerInterest", &zoneSteps::refreshPlayerInterest},
      {"advanceMissions", &zoneSteps::advanceMissions},
      {"advanceCorpseExpiry", &zoneSteps::advanceCorpseExpiry},
  };
  // The zone's own steps are given no part (noted as 0).
  for (const auto& [name, member] : zoneWide) {
    steps.*member = [&ran, &actionTimes, name](server&, wallTime at) {
      ran.emplace_back(name, 0u);
      actionTimes.push_back(at);
    };
  }
  for (const auto& [name, member] : partSteps) {
    steps.*member = [&ran, &actionTimes, name](server&, wallTime at, actionSlice part) {
      ran.emplace_back(name, part.mask);
      actionTimes.push_back(at);
    };
  }
  steps.partedActionsFrom = 1;
  auto zone = zoneState(false);
  zone->characters[7] = std::make_shared<character>();  // crowded enough
  auto rt = newZoneRuntime(std::move(zone), steps);
  sync(*rt);
  const wallTime start = clock.wallNow();
  const std::vector<std::string> perCharacter(actionSteps.begin() + 4, actionSteps.end());
  const auto take = [&](std::vector<std::string>& names, std::set<std::uint32_t>& masks) {
    for (const auto& [name, mask] : ran) {
      names.push_back(name);
      if (mask != 0) masks.insert(mask);
    }
    ran.clear();
    actionTimes.clear();
  };

  // The first period runs whole at its end; it finds the zone crowded.
  clock.advance(250ms);
  sync(*rt);
  std::vector<std::string> names;
  std::set<std::uint32_t> masks;
  take(names, masks);
  EXPECT_EQ(names, actionSteps);
  EXPECT_EQ(masks, std::set<std::uint32_t>{actionSlice::whole});

  // The next one part by part, part k due k + 1 fifteenths into the period:
  // the steps serving the whole zone with part 0 only, every part at its time.
  const auto period = std::chrono::nanoseconds(250ms);
  for (std::uint32_t k = 0; k < actionSlice::parts; ++k) {
    SCOPED_TRACE(k);
    const auto due = period + period * (k + 1) / actionSlice::parts;
    clock.advance(due - (clock.wallNow() - start) - 1ns);
    sync(*rt);
    EXPECT_TRUE(ran.empty()) << "not before its time";
    clock.advance(1ns);
    sync(*rt);
    const std::vector<wallTime> times = actionTimes;
    names.clear();
    masks.clear();
    take(names, masks);
    EXPECT_EQ(names, k == 0 ? actionSteps : perCharacter);
    EXPECT_EQ(masks, std::set<std::uint32_t>{1u << k});
    EXPECT_EQ(std::set<wallTime>(times.begin(), times.end()), std::set<wallTime>{start + due});
  }

  // Parts that fall due together run as one: a whole period's worth is the
  // whole step, in its order.
  clock.advance(250ms);
  sync(*rt);
  names.clear();
  masks.clear();
  take(names, masks);
  EXPECT_EQ(names, actionSteps);
  EXPECT_EQ(masks, std::set<std::uint32_t>{actionSlice::whole});
  // Seven parts' worth: parts 0 to 6 together, the zone's steps with them.
  clock.advance(period * 7 / actionSlice::parts);
  sync(*rt);
  names.clear();
  masks.clear();
  take(names, masks);
  EXPECT_EQ(names, actionSteps);
  EXPECT_EQ(masks, std::set<std::uint32_t>{0x7Fu});
  stop(*rt);
}

// In parts the loop's wait ends by the next part's due time: the movement
// ticker's 60 Hz grid falls a little before the parts' and cannot stand in
// for them (a part would run a whole tick late).
TEST_F(ZoneRuntimeTest, InPartsTheLoopWakesByTheNextPartsDueTime) {
  zoneSteps steps = recordingSteps();
  steps.partedActionsFrom = 1;
  auto zone = zoneState(false);
  zone->characters[7] = std::make_shared<character>();
  auto rt = newZoneRuntime(std::move(zone), steps);
  sync(*rt);
  const steadyTime start = clock.now();
  const auto period = nanoseconds(250ms);
  clock.advance(period);  // the first period runs whole and finds the zone crowded
  sync(*rt);
  for (std::uint32_t k = 0; k < actionSlice::parts; ++k) {
    SCOPED_TRACE(k);
    const steadyTime due = start + period + period * (k + 1) / actionSlice::parts;
    // Everything due before the part has run; the wait after it ends at the part.
    clock.advance(due - 1ns - clock.now());
    steadyTime wake{};
    ASSERT_FALSE(run(
        *rt,
        [&wake](server& z) {
          wake = z.zone->nextTick();
          return error{};
        },
        true));
    EXPECT_EQ(wake, due);
    clock.advance(1ns);
    sync(*rt);
  }
  stop(*rt);
}

// The zone crosses into parts and back while the clock walks a fifteenth of
// a period at a time: every character of the zone is stepped exactly once in
// every period it was there throughout, in parts or whole.
TEST_F(ZoneRuntimeTest, CrossingTheCrowdThresholdsEveryCharacterStepsOncePerPeriod) {
  zoneSteps steps = recordingSteps();
  // Per period: the masks the step ran with and the characters it acted for.
  std::map<std::int64_t, std::set<std::uint32_t>> masks;
  std::map<std::int64_t, std::map<std::uint32_t, int>> stepped;
  wallTime start{};
  const auto period = nanoseconds(250ms);
  const auto periodOf = [&](wallTime at) { return (at - start + period - 1ns) / period; };
  steps.advanceNanos = [&](server& zone, wallTime at, actionSlice part) {
    masks[periodOf(at)].insert(part.mask);
    for (const auto& [id, c] : zone.characters)
      if (part.has(id)) ++stepped[periodOf(at)][id];
  };
  steps.partedActionsFrom = 8;  // in parts from 8 characters, whole again below 6
  auto zone = zoneState(false);
  for (std::uint32_t id = 1; id <= 7; ++id) zone->characters[id] = std::make_shared<character>();
  start = clock.wallNow();
  auto rt = newZoneRuntime(std::move(zone), steps);
  sync(*rt);
  const auto change = [&](std::vector<std::uint32_t> add, std::vector<std::uint32_t> remove) {
    ASSERT_FALSE(run(
        *rt,
        [&](server& z) {
          for (auto id : add) z.characters[id] = std::make_shared<character>();
          for (auto id : remove) z.characters.erase(id);
          return error{};
        },
        false));
  };
  // Mid-period changes: 9 characters in period 2 (parts from period 3), 6 in
  // period 4 (still parts: not below 6), 5 in period 6 (whole from period 7).
  const int periods = 9;
  for (int n = 1; n <= periods; ++n) {
    for (int j = 1; j <= 15; ++j) {
      const auto offset = period * (n - 1) + (period * j + 14ns) / 15;
      clock.advance(offset - (clock.wallNow() - start));
      sync(*rt);
      if (j != 7) continue;
      if (n == 2) change({8, 9}, {});
      if (n == 4) change({}, {3, 4, 9});
      if (n == 6) change({}, {5});
    }
  }
  stop(*rt);

  // The characters there throughout each period.
  const auto throughout = [](int n) -> std::set<std::uint32_t> {
    if (n <= 2) return {1, 2, 3, 4, 5, 6, 7};
    if (n == 3) return {1, 2, 3, 4, 5, 6, 7, 8, 9};
    if (n <= 5) return {1, 2, 5, 6, 7, 8};
    return {1, 2, 6, 7, 8};
  };
  const std::set<std::uint32_t> whole{actionSlice::whole};
  std::set<std::uint32_t> eachPart;
  for (std::uint32_t k = 0; k < actionSlice::parts; ++k) eachPart.insert(1u << k);
  for (int n = 1; n <= periods; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(masks[n], n >= 3 && n <= 6 ? eachPart : whole);
    for (std::uint32_t id = 1; id <= 9; ++id) {
      const int times = stepped[n].contains(id) ? stepped[n][id] : 0;
      if (throughout(n).contains(id)) {
        EXPECT_EQ(times, 1) << id;
      } else {
        EXPECT_LE(times, 1) << id;
      }
    }
  }
}

TEST_F(ZoneRuntimeTest, QuiescedZoneNeverTicksAgainButServesRequests) {
  auto rt = newZoneRuntime(zoneState(true), recordingSteps());
  rt->quiescing.close();
  rt->quiesced.wait();
  // A request still wakes the population, but no ticker starts.
  EXPECT_FALSE(run(
      *rt, [](server& zone) { return zone.populationLoaded ? error{} : errorf("asleep"); }, false));
  clock.advance(3s);
  sync(*rt);
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"activatePopulation", "expirePets", "advanceCorpseExpiry",
                                                  "advanceNPCRespawns"}));
  stop(*rt);
}

TEST_F(ZoneRuntimeTest, QuiescingStopsTheTickersOfAnAwakeZone) {
  auto rt = newZoneRuntime(zoneState(false), recordingSteps());
  sync(*rt);
  clock.advance(250ms);
  sync(*rt);
  EXPECT_FALSE(rec.take().empty());
  rt->quiescing.close();
  rt->quiesced.wait();
  clock.advance(3s);
  sync(*rt);
  EXPECT_EQ(rec.take(), std::vector<std::string>{});
  stop(*rt);
}

TEST_F(ZoneRuntimeTest, ARetiredMissionQuiescesItsZone) {
  auto rt = newZoneRuntime(zoneState(false), recordingSteps());
  sync(*rt);
  clock.advance(250ms);
  sync(*rt);
  EXPECT_FALSE(rec.take().empty());
  ASSERT_FALSE(run(
      *rt,
      [](server& zone) {
        zone.retiredMission = std::make_shared<acceptedMission>();
        return error{};
      },
      false));
  EXPECT_TRUE(rt->quiesced.closed());  // before the request was answered
  clock.advance(3s);
  sync(*rt);
  EXPECT_EQ(rec.take(), std::vector<std::string>{});
  stop(*rt);
}

TEST_F(ZoneRuntimeTest, CheckpointsRunEverySecondAndTheStopWritesTheFinalOne) {
  zoneSteps steps = recordingSteps();
  std::vector<reply<error>> answers{reply<error>(), reply<error>()};
  std::size_t started = 0;  // zone task only
  steps.startCheckpoint = [&](zoneRuntime& rt, server&, wallTime) {
    if (rt.checkpointDone) return;  // one in flight at most
    rec.add("startCheckpoint");
    rt.checkpointDone = answers.at(started++);
  };
  steps.finishCheckpoint = [&](zoneRuntime& rt, server&, error answer) {
    rec.add(fmt::format("finishCheckpoint: {}", answer.ok() ? "ok" : answer.message()));
    EXPECT_TRUE(rt.checkpointDone);
  };
  steps.finalCheckpoint = [&](zoneRuntime& rt, server&, wallTime) {
    rec.add("finalCheckpoint");
    EXPECT_FALSE(rt.checkpointDone);
    return errorf("zone 4001 final checkpoint: disk full");
  };
  auto rt = newZoneRuntime(zoneState(false), steps);
  sync(*rt);
  clock.advance(1s);
  sync(*rt);
  // The answer wakes the zone, which finishes it; the next second starts another.
  answers[0].set({});
  sync(*rt);
  clock.advance(1s);
  sync(*rt);
  EXPECT_EQ(without(without(rec.take(), actionSteps), {"advanceZoneCrossings", "advancePlayerMovement"}),
            (std::vector<std::string>{"startCheckpoint", "finishCheckpoint: ok", "startCheckpoint"}));

  // The stop waits for the checkpoint in flight, then writes the final one.
  rt->stopping.close();
  answers[1].set(errorf("database is locked"));
  rt->done.wait();
  EXPECT_EQ(rec.take(),
            (std::vector<std::string>{"finishCheckpoint: database is locked", "finalCheckpoint", "stopNavigation"}));
  EXPECT_EQ(rt->stopError.message(), "zone 4001 final checkpoint: disk full");
}

TEST_F(ZoneRuntimeTest, HibernationStopsTheTickersAndAFailureIsLogged) {
  logCapture log("zone_hibernation");
  zoneSteps steps;
  int calls = 0;
  steps.hibernate = [&](zoneRuntime&, server& zone, wallTime) -> result<bool> {
    rec.add("hibernate");
    if (++calls == 1) return fail(errorf("zone 4001 final checkpoint: disk full"));
    zone.populationLoaded = false;
    return true;
  };
  steps.startCheckpoint = [&](zoneRuntime&, server&, wallTime) { rec.add("startCheckpoint"); };
  auto zone = zoneState(true);
  zone->populationLoaded = true;
  auto rt = newZoneRuntime(std::move(zone), steps);
  sync(*rt);
  clock.advance(1s);
  sync(*rt);
  clock.advance(1s);
  sync(*rt);
  clock.advance(5s);  // asleep: no tick any more
  sync(*rt);
  stop(*rt);
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"hibernate", "startCheckpoint", "hibernate"}));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Zone 4001 hibernation: zone 4001 final checkpoint: disk full"),
            lines.end());
}

TEST_F(ZoneRuntimeTest, VicinityLinesGoToTheChatTaskTheZoneNamed) {
  logCapture log("zone_vicinity");
  zoneSteps steps;
  steps.prepareVicinity = [this](server&, zoneVicinity& v) {
    if (v.message == "refused") return errorf("muted");
    v.delivery = [this, text = v.message] {
      rec.add("delivered " + text);
      return text == "lost" ? closedConnection() : error{};
    };
    return error{};
  };
  auto rt = newZoneRuntime(zoneState(false), steps);
  auto client = std::make_shared<worldClient>();
  for (const char* text : {"hello", "refused", "lost"}) sendVicinity(*rt, client, 1, text, {});
  stop(*rt);
  sendVicinity(*rt, client, 1, "late", {});
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"delivered hello", "delivered lost"}));
  std::vector<std::string> chat = log.lines();
  std::erase_if(chat, [](const std::string& l) { return !l.starts_with("Vicinity chat"); });
  EXPECT_EQ(chat, (std::vector<std::string>{"Vicinity chat: muted", "Vicinity chat: " + closedConnection().message(),
                                            "Vicinity chat: " + closedConnection().message()}));
}

TEST_F(ZoneRuntimeTest, PresenceBookkeepingAndPublication) {
  auto zone = zoneState(false);
  for (std::uint32_t id : {5u, 6u, 1'000'001u}) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->npc = id >= 1'000'000;
    zone->characters[id] = c;
  }
  zone->characters[1'000'001]->fighting = 5;
  zone->characters[6]->fighting = 1'000'001;
  zone->fighting[1'000'001] = zone->characters[1'000'001];
  zone->fighting[6] = zone->characters[6];
  // Each step marks a player; what the next one finds shows whether a
  // publication (which, outside a world runtime, only clears the marks) ran
  // in between.
  zoneSteps steps = recordingSteps();
  auto marking = [this](std::string name, std::uint32_t id) {
    return [this, name, id](server& z, wallTime) {
      rec.add(fmt::format("{} finds {}", name, z.zone->presenceDirty.size()));
      z.zone->presenceDirty.push_back(id);
    };
  };
  steps.advanceZoneCrossings = marking("crossings", 5);
  steps.refreshPlayerInterest = marking("actions", 6);
  steps.advancePlayerMovement = marking("movement", 5);
  auto rt = newZoneRuntime(std::move(zone), steps);
  EXPECT_FALSE(run(
      *rt,
      [](server& z) {
        const zoneRuntime& r = *z.zone;
        if (r.players.size() != 2 || !r.players.contains(5) || !r.players.contains(6)) return errorf("players");
        if (r.incomingAttacks != std::map<std::uint32_t, std::uint32_t>{{5, 1}}) return errorf("attacks");
        if (!r.presenceDirty.empty()) return errorf("marks left after the start's publication");
        return error{};
      },
      true));
  // Published after the 100 ms and 250 ms steps and after every command,
  // not after the movement step.
  clock.advance(250ms);
  auto command = [this](server& z) {
    rec.add(fmt::format("command finds {}", z.zone->presenceDirty.size()));
    return error{};
  };
  EXPECT_FALSE(run(*rt, command, true));
  EXPECT_FALSE(run(*rt, command, true));
  EXPECT_EQ(without(rec.take(), actionSteps),
            (std::vector<std::string>{"crossings finds 0", "actions finds 0", "movement finds 0", "command finds 1",
                                      "command finds 0"}));
  stop(*rt);
}

TEST_F(ZoneRuntimeTest, CommandsWithClientsMarkTheZoneOccupied) {
  auto rt = newZoneRuntime(zoneState(false), recordingSteps());
  sync(*rt);
  clock.advance(42s);
  const wallTime joined = clock.wallNow();
  EXPECT_FALSE(run(
      *rt,
      [](server& z) {
        z.clients[3] = std::make_shared<worldClient>();
        return error{};
      },
      true));
  EXPECT_FALSE(run(
      *rt, [&](server& z) { return z.zone->lastOccupied == joined ? error{} : errorf("not occupied"); }, true));
  stop(*rt);
}

}  // namespace
}  // namespace qv
