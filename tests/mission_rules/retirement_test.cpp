// The end of a mission as the client hears of it: the notices, the keys a
// retirement takes, and the abandon request handing a copy of the mission to
// the retire operation it is given.
#include "mission_rules/mission_retirement.hpp"
#include "missions/accepted_mission.hpp"

#include "mission_fixture.hpp"

namespace qv {
namespace {

// The notices share one frame: the message type at byte 20, the character's identity at 24 and 28,
// and a body of 4-byte words from byte 36.
TEST(missionNoticeTest, EachNoticeCarriesTheMissionAndItsKind) {
  struct row {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::uint32_t type;
    std::vector<std::uint32_t> words;
  };
  // Expiry and completion have the same message type and differ just in the last word, 1 against
  // 2. Removal has its own type and a longer body.
  const std::vector<row> rows{
      {"removal", missionRemovalPacket(7, 900), 0x212C487A, {1, 5, 56003, 900, 0, 0}},
      {"expiry", missionExpiryPacket(7, 900), 0x5F2E1B19, {1, 56003, 900, 1}},
      {"completion", missionCompletionPacket(7, 900), 0x5F2E1B19, {1, 56003, 900, 2}},
  };
  for (const row& r : rows) {
    EXPECT_EQ(getU32(r.packet, 20), r.type) << r.name;
    EXPECT_EQ(getU32(r.packet, 24), 50000u) << r.name;
    EXPECT_EQ(getU32(r.packet, 28), 7u) << r.name;
    // Word i lies at 36 + 4i, so the mission id 900 is read at byte 48 for a removal and at byte
    // 44 for the other two.
    for (std::size_t i = 0; i < r.words.size(); ++i) EXPECT_EQ(getU32(r.packet, 36 + 4 * i), r.words[i]) << r.name;
  }
}

struct retirementTest : missionZoneTest {
  struct call {
    bool completed = false;
    std::uint32_t mission = 0;
  };
  std::vector<call> calls;
  // Empty by default, which lets the recorder succeed; a test that sets it makes the retirement
  // fail.
  error failWith;
  // A retire operation that records its call, queues one marker for the
  // requester and answers a teleport for it.
  missionRetireOperation recorder(std::uint32_t requester) {
    // The returned function keeps a pointer to the fixture and must not outlive it.
    return
        [this, requester](bool completed, combatOutbox& outbox, const acceptedMission& m) -> result<missionTeleports> {
          // Recorded before the failure check, so a call that fails is counted too.
          calls.push_back({completed, m.id});
          if (failWith) return fail(failWith);
          const auto& c = zone->clients.at(requester);
          // This marker goes through the outbox while the other is handed back as a teleport.
          // Their different types show in which order the caller sends the two.
          queuePacket(outbox, c,
                      std::make_shared<const std::vector<std::uint8_t>>(messagePacket(0x11111111, 50000, requester)));
          missionTeleports out;
          out.push_back(
              {c, {std::make_shared<const std::vector<std::uint8_t>>(messagePacket(0x22222222, 50000, requester))}});
          return out;
        };
  }
  const acceptedMission& accepted(std::uint32_t id) {
    addPlayer(id);
    EXPECT_FALSE(handleMissionOffers(*zone, zone->clients.at(id), missionRequest(id, soloBooth)));
    EXPECT_FALSE(handleMissionAcceptance(*zone, zone->clients.at(id), acceptance(id)));
    // Takes the messages of the offer and the acceptance, so that received() later shows just what
    // the abandon request caused.
    received(id);
    return *player(id).missions.at(0);
  }
  // Builds the 40-byte request, which starts at the message type with no frame before it. The
  // character id is at byte 8, the mission id at byte 28, and the last 8 bytes stay zero.
  static std::vector<std::uint8_t> abandon(std::uint32_t id, std::uint32_t mission) {
    std::vector<std::uint8_t> m(40);
    const std::array<std::uint32_t, 8> words{0x212C487A, 50000, id, 0, 1, 5, 56003, mission};
    for (std::size_t i = 0; i < words.size(); ++i) putU32(m, 4 * i, words[i]);
    return m;
  }
};

TEST_F(retirementTest, TheCredentialsAreEveryKeyOfTheMission) {
  const acceptedMission& m = accepted(1);
  fillInventory(1, 1, 70);
  // The id of the last item added, which is made a second key of the mission below.
  const std::uint32_t copy = player(1).inventory->LastID;
  ASSERT_FALSE(db->exec("INSERT INTO mission_keys (item_id, mission_id) VALUES (?, ?)", copy, m.id));
  auto keys = missionCredentials(*db, m.id);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (std::set<std::uint32_t>{m.id, copy}));
  // An id that no key names gives an empty set, not an error.
  keys = missionCredentials(*db, m.id + 1000);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_TRUE(keys->empty());
}

TEST_F(retirementTest, OnlyAWellFormedRequestForAHeldMissionIsRetired) {
  const acceptedMission& m = accepted(1);
  const auto& c = zone->clients.at(1);
  auto longer = abandon(1, m.id);
  longer.push_back(0);
  auto noKind = abandon(1, m.id);
  putU32(noKind, 16, 0);
  auto tail = abandon(1, m.id);
  // Byte 39 is the last of the request, so this leaves the length right and breaks the zero tail.
  tail[39] = 1;
  auto foreign = abandon(1, m.id);
  putU32(foreign, 8, 2);
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> ignored{
      {"41 bytes", longer},
      {"0 in bytes 16..19", noKind},
      {"a non-zero last word", tail},
      {"another character's identity", foreign},
      {"a mission it does not hold", abandon(1, m.id + 1)},
  };
  for (const auto& [name, request] : ignored) {
    // A refused request is no error: it returns success, does not reach the retire operation and
    // sends nothing.
    ASSERT_FALSE(removeMission(*zone, c, request, recorder(1))) << name;
    EXPECT_TRUE(calls.empty()) << name;
    EXPECT_TRUE(received(1).empty()) << name;
  }
  c->loading = true;
  // The request itself is well formed here, so the loading flag is the sole reason that it is
  // ignored.
  ASSERT_FALSE(removeMission(*zone, c, abandon(1, m.id), recorder(1)));
  EXPECT_TRUE(calls.empty()) << "a loading client";
  c->loading = false;

  // A dead player may give its mission up: the retirement's messages, the
  // removal notice, then the teleports.
  player(1).health = 0;
  ASSERT_FALSE(removeMission(*zone, c, abandon(1, m.id), recorder(1)));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].completed);
  EXPECT_EQ(calls[0].mission, m.id);
  const auto sent = received(1);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(typeOf(sent[0]), 0x11111111u);
  EXPECT_EQ(typeOf(sent[1]), 0x212C487Au);
  // Byte 12 of the body is its fourth word, which holds the mission id.
  EXPECT_EQ(getU32(bodyOf(sent[1]), 12), m.id);
  EXPECT_EQ(typeOf(sent[2]), 0x22222222u);
}

TEST_F(retirementTest, AFailedRetirementIsReturnedAndSendsNothing) {
  const acceptedMission& m = accepted(1);
  failWith = error("the writer is closed");
  const error err = removeMission(*zone, zone->clients.at(1), abandon(1, m.id), recorder(1));
  EXPECT_EQ(err.message(), "the writer is closed");
  EXPECT_TRUE(received(1).empty());
  // The player still holds the mission after the failure, so the request can be made again.
  EXPECT_EQ(player(1).missions.size(), 1u);
}

}  // namespace
}  // namespace qv
