// Mission booths and offers: who may take missions at a booth, the answer to
// a booth use, the request's refusals and the offer with its fee and quest
// block.
#include "mission_rules/mission_booths.hpp"
#include "teams/teams.hpp"

#include "mission_fixture.hpp"

namespace qv {
namespace {

using boothsTest = missionZoneTest;

TEST_F(boothsTest, EligibilityNeedsReachRoomAndTheRightKindOfOriginator) {
  // One player's situation and the expected result. The originator is expected separately from
  // eligibility: 5.01 m away it is still 1 although the booth may not be used, while in another
  // playfield it is 0.
  struct row {
    const char* name;
    std::uint32_t booth;
    std::uint32_t playfield;
    vec3 at;
    std::uint32_t carried;
    bool team;
    std::uint32_t originator;
    bool eligible;
  };
  // The distance limit includes 5 m itself. The slot rows mark the other limit: 28 carried items
  // leave the two free slots that are needed, 29 leave one too few.
  const std::vector<row> rows{
      {"exactly 5 m away", soloBooth, 705, {485, 16, 380}, 0, false, 1, true},
      {"5.01 m away", soloBooth, 705, {485.01f, 16, 380}, 0, false, 1, false},
      {"two free slots", soloBooth, 705, soloBoothAt, 28, false, 1, true},
      {"one free slot", soloBooth, 705, soloBoothAt, 29, false, 1, false},
      {"alone at a team booth", teamBooth, 540, {230, 16, 100}, 0, false, 2, false},
      {"in a team at a team booth", teamBooth, 540, {230, 16, 100}, 0, true, 2, true},
      {"the booth's last 490 pair wins", pairedBooth, 705, {490, 16, 380}, 0, false, 3, true},
      {"a booth of another playfield", teamBooth, 705, {230, 16, 100}, 0, false, 0, false},
  };
  std::uint32_t id = 1;
  for (const row& r : rows) {
    // A new player for each row keeps the items and team of one row out of the next.
    character& c = addPlayer(id, r.at, 10, 1000, r.playfield);
    if (r.carried) fillInventory(id, r.carried);
    // Member 99 is never added to the zone; being listed in a team is enough for the team booth.
    if (r.team) c.team = std::make_shared<const playerTeam>(playerTeam{.id = 1, .leader = id, .members = {id, 99}});
    const auto got = missionBoothEligibility(*zone, client(id), gameTables(*zone).MissionBooths.at(r.booth));
    EXPECT_EQ(got.originator, r.originator) << r.name;
    EXPECT_EQ(got.eligible, r.eligible) << r.name;
    ++id;
  }
}

TEST_F(boothsTest, BoothUseAnswersOpenOrRefusedAndIgnoresStaleSequences) {
  addPlayer(1);
  ASSERT_FALSE(handleMissionBoothUse(*zone, zone->clients.at(1), boothUse(1, soloBooth)));
  ASSERT_FALSE(handleMissionBoothUse(*zone, zone->clients.at(1), boothUse(1, teamBooth)));
  ASSERT_FALSE(handleMissionBoothUse(*zone, zone->clients.at(1), boothUse(1, 12345)));
  auto stale = boothUse(1, soloBooth);
  // Overwrites the sequence word with an old value. This fourth use gets no answer at all, unlike
  // a refused one, which is why three answers are expected.
  putU32(stale, 20, 1);
  ASSERT_FALSE(handleMissionBoothUse(*zone, zone->clients.at(1), stale));
  const auto answers = received(1);
  ASSERT_EQ(answers.size(), 3u);
  const std::array<std::uint32_t, 3> verdicts{1, 2, 2};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(typeOf(answers[i]), useMessage);
    const auto body = bodyOf(answers[i]);
    EXPECT_EQ(getU32(body, 0), verdicts[i]) << i;
    // The booth asked for comes back in the answer even when it is refused or, like 12345, not a
    // known booth.
    EXPECT_EQ(getU32(body, 28), i == 0 ? soloBooth : i == 1 ? teamBooth : 12345u) << i;
  }
}

TEST_F(boothsTest, MalformedRequestsGetNoAnswer) {
  addPlayer(1);
  struct row {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  // Offsets count from the packet's start, with the body at byte 16: kind, difficulty, six signed
  // sliders at 18 to 23, the seed word ending at 27, the originator at 28 and the mission count at
  // 37. As signed bytes 0x65 is 101 and 0x9B is -101, each one step outside the range.
  const std::vector<row> rows{{"difficulty 0", 17, 0}, {"difficulty 12", 17, 12},  {"originator 0", 28, 0},
                              {"originator 9", 28, 9}, {"slider 101", 18, 0x65},   {"slider -101", 23, 0x9B},
                              {"a seed", 27, 1},       {"a mission count", 37, 1}, {"kind 2", 16, 2}};
  for (const row& r : rows) {
    auto m = missionRequest(1, soloBooth);
    m[r.at] = r.value;
    // A malformed request is dropped without an error, so the handler's result looks like success;
    // the checks after the loop show that nothing was sent or charged.
    EXPECT_FALSE(handleMissionOffers(*zone, zone->clients.at(1), m)) << r.name;
  }
  EXPECT_TRUE(received(1).empty());
  EXPECT_EQ(player(1).inventory->Credits, 1000u);
}

TEST_F(boothsTest, AnOfferChargesTheLevelAndDescribesTheSpecialisedMission) {
  // Level 10 with 10 credits: the fee equals the level, so the balance ends at exactly 0.
  addPlayer(1, soloBoothAt, 10, 10);
  // 0x9C and 0x64 are -100 and 100 as signed bytes, the outermost slider values still accepted.
  ASSERT_FALSE(
      handleMissionOffers(*zone, zone->clients.at(1), missionRequest(1, soloBooth, 4, 6, {0x9C, 0x64, 0, 1, 2, 3})));
  EXPECT_EQ(player(1).inventory->Credits, 0u);
  ASSERT_TRUE(client(1).missionOffer);
  const missionOffer& offer = client(1).missionOffer->offer;
  // A request has to carry seed 0; the handler picks the real one, and 0 is not a valid result.
  EXPECT_NE(offer.seed, 0u);
  EXPECT_EQ(offer.dimensions, (std::array<std::int8_t, 6>{-100, 100, 0, 1, 2, 3}));
  // Level 10 at difficulty 6 is quality level 10: credits 100 × 10, the
  // encounter of level 0 takes 10, the reward quality 0 becomes 10 and the
  // roll of 0 picks the first candidate.
  EXPECT_EQ(offer.definition.Credits, 1000u);
  ASSERT_EQ(offer.definition.Encounters.size(), 1u);
  EXPECT_EQ(offer.definition.Encounters[0].Level, 10u);
  EXPECT_EQ(offer.definition.RewardQuality, 10u);
  EXPECT_EQ(offer.definition.RewardItem, 300003u);
  // Stored: the fee left the balance.
  EXPECT_EQ(count("SELECT credits FROM players WHERE id=1"), 0);

  const auto answers = received(1);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(getU32(bodyOf(answers[0]), 0), 61u);
  EXPECT_EQ(getU32(bodyOf(answers[0]), 4), 0u);
  EXPECT_EQ(typeOf(answers[1]), missionOfferMessage);
  // The offer's body repeats the request's layout, now with the seed filled in at byte 8 and the
  // mission count 1 at byte 21. The quest block follows from byte 22.
  const auto body = bodyOf(answers[1]);
  EXPECT_EQ(body[0], 4);
  EXPECT_EQ(body[1], 6);
  EXPECT_EQ(body[2], 0x9C);
  EXPECT_EQ(getU32(body, 8), offer.seed);
  EXPECT_EQ(body[12], 1);
  EXPECT_EQ(getU32(body, 13), 56001u);
  EXPECT_EQ(getU32(body, 17), soloBooth);
  EXPECT_EQ(body[21], 1);
  // The quest block: the mission identity with the seed, then the
  // description counted with its closing zero.
  EXPECT_EQ(getU32(body, 22), 56003u);
  // Until acceptance there is no mission id, so the seed takes its place beside 56003.
  EXPECT_EQ(getU32(body, 26), offer.seed);
  const std::string& text = offer.definition.Description;
  EXPECT_EQ(getU32(body, 47), text.size() + 1);
  // The text starts at 51, behind its length word at 47, and the added 1 skips the closing zero.
  // Every later offset moves with the length of the description.
  const std::size_t afterText = 51 + text.size() + 1;
  EXPECT_EQ(getU32(body, afterText), 56001u);
  EXPECT_EQ(getU32(body, afterText + 12), 1000u);  // credits
  // The list's leading word is 2018 for one entry, where an empty list has 1009.
  EXPECT_EQ(getU32(body, afterText + 32), 2018u);  // one reward item
  EXPECT_EQ(getU32(body, afterText + 44), 10u);    // at quality 10
}

TEST_F(boothsTest, RefusalsEchoTheRequestAndClearThePendingOffer) {
  struct row {
    const char* name;
    std::uint32_t credits;
    std::uint8_t originator;
    bool holdsMission;
  };
  // Each row breaks one condition only: 9 credits against a fee of 10, originator 2 at a booth
  // that gives this player 1, or a mission already in the list.
  const std::vector<row> rows{{"credits one below the level", 9, 1, false},
                              {"another originator", 1000, 2, false},
                              {"a mission already held", 1000, 1, true}};
  std::uint32_t id = 1;
  for (const row& r : rows) {
    addPlayer(id, soloBoothAt, 10, r.credits);
    // Plants an offer beforehand, so the check below proves that a refusal removes it.
    client(id).missionOffer = box<pendingMissionOffer>::of();
    if (r.holdsMission) player(id).missions.push_back(std::make_shared<acceptedMission>());
    const auto request = missionRequest(id, soloBooth, 4, 6, {}, 0, r.originator);
    ASSERT_FALSE(handleMissionOffers(*zone, zone->clients.at(id), request)) << r.name;
    EXPECT_FALSE(client(id).missionOffer) << r.name;
    EXPECT_EQ(player(id).inventory->Credits, r.credits) << r.name;
    const auto answers = received(id);
    ASSERT_EQ(answers.size(), 1u) << r.name;
    EXPECT_EQ(typeOf(answers[0]), missionOfferMessage) << r.name;
    // Unlike a malformed request, a refused one is answered: its whole body from byte 16 on comes
    // back unchanged, and no fee is taken.
    EXPECT_TRUE(std::equal(request.begin() + 16, request.end(), bodyOf(answers[0]).begin())) << r.name;
    ++id;
  }
}

TEST_F(boothsTest, ASecondOfferReplacesTheFirstAndChargesAgain) {
  addPlayer(1, soloBoothAt, 10, 25);
  ASSERT_FALSE(handleMissionOffers(*zone, zone->clients.at(1), missionRequest(1, soloBooth)));
  // Copied by value, because the second offer replaces the pending one.
  const std::uint32_t first = client(1).missionOffer->offer.seed;
  ASSERT_FALSE(handleMissionOffers(*zone, zone->clients.at(1), missionRequest(1, soloBooth, 4, 3)));
  // Both offers cost the level, whatever their difficulty: 25 - 10 - 10 = 5. The first fee is not
  // returned.
  EXPECT_EQ(player(1).inventory->Credits, 5u);
  EXPECT_EQ(client(1).missionOffer->offer.difficulty, 3);
  EXPECT_NE(client(1).missionOffer->offer.seed, first);
}

TEST_F(boothsTest, AQuestBlockWithoutRewardItemOrTextIsStillComplete) {
  missionOffer offer;
  offer.booth = 7;
  offer.definition.ObjectiveItem = 300150;
  offer.definition.Playfield = 705;
  offer.definition.Position = {1.5f, 2, 3};
  std::vector<std::uint8_t> block;
  // The fourth argument is the owner; 0 leaves the owner list empty. The 60 comes back as the
  // tenth of the eleven words that start at byte 66.
  appendMissionQuest(gameTables(*zone), block, 9, 0, 60, offer);
  // 6 words, a zero byte, the length word 1 and a zero byte, 8 words, the
  // empty reward list, 11 + 34 words, the empty owner list, 13 words.
  ASSERT_EQ(block.size(), 24 + 1 + 4 + 1 + 32 + 4 + 44 + 136 + 4 + 52);
  EXPECT_EQ(getU32(block, 25), 1u);
  EXPECT_EQ(block[29], 0);
  EXPECT_EQ(getU32(block, 62), 1009u);
  EXPECT_EQ(getU32(block, 66 + 28), 9050u);  // the objective's icon
  EXPECT_EQ(getU32(block, 66 + 36), 60u);
  EXPECT_EQ(getU32(block, 110 + 4), 300150u);
  EXPECT_EQ(getU32(block, 110 + 4 * 28), 705u);
  // Coordinates travel as the raw bits of the float, so the comparison is made on the bit pattern
  // and not on a converted number.
  EXPECT_EQ(getU32(block, 110 + 4 * 31), std::bit_cast<std::uint32_t>(1.5f));
  EXPECT_EQ(getU32(block, 246), 1009u);
  std::vector<std::uint8_t> owned;
  appendMissionQuest(gameTables(*zone), owned, 9, 42, 60, offer);
  // An owner adds one entry of two words, 8 bytes. The list's leading word stays at 246, the entry
  // starts at 250 and the owner's id is its second word, at 254.
  EXPECT_EQ(owned.size(), block.size() + 8);
  EXPECT_EQ(getU32(owned, 254), 42u);
}

}  // namespace
}  // namespace qv
