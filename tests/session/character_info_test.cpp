// Character information and social actions on a zone without a database.
#include "session/character_info.hpp"

#include "movement/movement.hpp"
#include "protocol/envelope.hpp"

#include "../movement/movement_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace testing_session;

constexpr std::uint32_t infoMessage = 0x4D38242E;
constexpr std::uint32_t socialMessage = 0x3B290771;
constexpr std::uint32_t npcID = 1'000'001;
// Where a later-layout client finds the type and the body.
constexpr std::size_t laterBody = 29;
// A later-layout message has its type at 16 and its body at 29; native ones are read with typeOf
// and messageHeaderSize. Mixing the two reads the wrong bytes.
std::uint32_t laterTypeOf(const std::vector<std::uint8_t>& p) { return getU32(p, 16); }

// The whole message, cut to `size`: a short one keeps the fields that fit.
std::vector<std::uint8_t> infoRequest(std::uint32_t id, std::uint32_t inspected, std::size_t size = 36) {
  // Bytes 12..15 and 28..35 stay zero. The handler ignores a request with a non-zero byte in the
  // second range, so a request meant to be answered needs them clear.
  std::vector<std::uint8_t> m(36);
  putU32(m, 0, characterActionMessage);
  putU32(m, 4, characterIdentity);
  putU32(m, 8, id);
  putU32(m, 16, 105);
  putU32(m, 20, characterIdentity);
  putU32(m, 24, inspected);
  m.resize(size);
  return m;
}

// The word at 20 is a marker that has to reach the other players unchanged; number, at 24, is the
// action asked for.
std::vector<std::uint8_t> socialAction(std::uint32_t id, std::uint32_t number, std::size_t size = 28) {
  std::vector<std::uint8_t> m(28);
  putU32(m, 0, socialMessage);
  putU32(m, 4, characterIdentity);
  putU32(m, 8, id);
  putU32(m, 12, 1);
  putU32(m, 20, 0xA1B2C3D4);
  putU32(m, 24, number);
  m.resize(size);
  return m;
}

// Player 1 (later layout) sees player 2 and an NPC; player 3 sees player 1.
struct infoZone : movementZone {
  infoZone() {
    add(1, outdoors, true);
    add(2);
    add(3);
    // Sight is set up one way at a time: this lets client 1 ask about player 2, and the next line
    // lets client 3 be told what player 1 does.
    sees(1, 2);
    sees(3, 1);
    auto n = std::make_shared<character>();
    n->id = npcID;
    n->npc = true;
    n->playfield = outdoors;
    n->health = 40;
    zone->characters[npcID] = n;
    client(1)->npcs.insert(npcID);
  }
};

TEST(CharacterInfoPacket, PlayersShowWhoTheyAreAndNPCsFixedValues) {
  infoZone z;
  character& p = z.player(2);
  p.profession = 0x10B;  // shown by its low 8 bits
  p.level = 150;
  p.title = "Warden";
  const auto m = characterInfoPacket(*z.zone, p);
  const std::span<const std::uint8_t> b(m.data() + messageHeaderSize, m.size() - messageHeaderSize);
  EXPECT_EQ(getU32(m, identityInstanceOffset), 2u);
  // 0x10B keeps only its low byte, 0x0B, which appears in bytes 1 and 5.
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin(), b.begin() + 6)), (std::vector<std::uint8_t>{0, 0x0B, 1, 5, 2, 0x0B}));
  EXPECT_EQ(getU32(b, 12), 500u);
  EXPECT_EQ(getU32(b, 24), 29u) << "the health regeneration interval";
  // The title is a 16-bit length followed by its text: 6 at 48, the letters at 50..55, so the next
  // field begins at 56. For the NPC the empty title takes just the 2 length bytes and that field
  // moves to 50.
  EXPECT_EQ(getU16(b, 48), 6u);
  EXPECT_EQ(std::string(b.begin() + 50, b.begin() + 56), "Warden");
  EXPECT_EQ(getU16(b, 56), 0u);

  const auto n = characterInfoPacket(*z.zone, *z.zone->characters.at(npcID));
  const std::span<const std::uint8_t> nb(n.data() + messageHeaderSize, n.size() - messageHeaderSize);
  EXPECT_EQ((std::vector<std::uint8_t>(nb.begin(), nb.begin() + 6)), (std::vector<std::uint8_t>{0, 255, 1, 1, 0, 0}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(getU32(nb, 20 + 4 * i), (i % 2 ? 30u : 3u));
  EXPECT_EQ(getU16(nb, 48), 0u);
  EXPECT_EQ(getU16(nb, 50), 0u);
}

TEST(HandleCharacterInfo, AnswersALaterClientAboutWhatItSees) {
  {
    infoZone z;
    const error e = handleCharacterInfo(*z.zone, z.client(1), infoRequest(1, 2, 35));
    // An error is true when something went wrong, so ASSERT_TRUE expects a failure here and the
    // ASSERT_FALSE calls below expect success.
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "invalid character info request length");
  }
  {
    infoZone z;
    z.client(1)->absorbedBonuses[2].nano = 7;
    ASSERT_FALSE(handleCharacterInfo(*z.zone, z.client(1), infoRequest(1, 2)));
    const auto got = z.received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(laterTypeOf(got[0]), infoMessage);
    EXPECT_EQ(getU32(got[0], 24), 2u);
    EXPECT_EQ(z.client(1)->absorbedBonuses[2].nano, 7) << "kept";
    ASSERT_FALSE(handleCharacterInfo(*z.zone, z.client(1), infoRequest(1, 1)));
    EXPECT_EQ(z.received(1).size(), 2u) << "its own character";
    // Uses contains() rather than [], which would insert the very entry being ruled out.
    EXPECT_FALSE(z.client(1)->absorbedBonuses.contains(1));
  }
  const std::vector<std::pair<const char*, std::function<void(infoZone&)>>> ignored{
      {"native layout", [](infoZone& z) { z.client(1)->target = false; }},
      {"inspected still loading", [](infoZone& z) { z.client(2)->loading = true; }},
      {"unseen player", [](infoZone& z) { z.client(1)->players.erase(2); }},
  };
  for (const auto& [name, change] : ignored) {
    infoZone z;
    change(z);
    // An ignored request isn't an error: the handler reports success and sends nothing. A new zone
    // for each change keeps the causes apart.
    ASSERT_FALSE(handleCharacterInfo(*z.zone, z.client(1), infoRequest(1, 2))) << name;
    EXPECT_TRUE(z.received(1).empty()) << name;
  }
  infoZone z;
  ASSERT_FALSE(handleCharacterInfo(*z.zone, z.client(1), infoRequest(1, npcID)));
  EXPECT_EQ(z.received(1).size(), 1u) << "a seen NPC";
  auto other = infoRequest(1, npcID);
  // Byte 30 lies inside 28..35. received() still holds the earlier answer, so an unchanged count
  // of 1 means that no second one was sent.
  other[30] = 1;
  ASSERT_FALSE(handleCharacterInfo(*z.zone, z.client(1), other));
  EXPECT_EQ(z.received(1).size(), 1u) << "a non-zero byte at 28..35";
}

TEST(HandleSocialAction, ShownToThePlayfieldUnlessTheSenderCannotAct) {
  {
    infoZone z;
    const error e = handleSocialAction(*z.zone, z.client(1), socialAction(1, 5, 27));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "invalid social action length");
  }
  {
    infoZone z;
    // The action returns to its sender in the later layout and goes to player 3 in the native one,
    // so the same leading word is checked at two different offsets.
    ASSERT_FALSE(handleSocialAction(*z.zone, z.client(1), socialAction(1, 5)));
    const auto own = z.received(1);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(laterTypeOf(own[0]), socialMessage);
    EXPECT_EQ(getU32(own[0], laterBody), 1u);
    const auto seen = z.received(3);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(typeOf(seen[0]), socialMessage);
    EXPECT_EQ(getU32(seen[0], messageHeaderSize), 1u);
    EXPECT_EQ(getU32(seen[0], messageHeaderSize + 4), 0xA1B2C3D4u);
    EXPECT_EQ(getU32(seen[0], messageHeaderSize + 8), 5u);
  }
  {
    infoZone z;
    // While swimming, the sender gets a body that starts with 2 instead of 1, and player 3 gets
    // nothing. The number 63 is within range, so the state alone causes this.
    ASSERT_TRUE(action(z.tables(), z.player(1), 24));  // swimming
    ASSERT_FALSE(handleSocialAction(*z.zone, z.client(1), socialAction(1, 63)));
    const auto own = z.received(1);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(getU32(own[0], laterBody), 2u);
    EXPECT_TRUE(z.received(3).empty());
  }
  // 0 and 64 lie just outside the accepted numbers, next to the 63 answered above. They are
  // dropped without an error, and so is a valid number from a native-layout client.
  for (const auto& [name, number, later] : std::vector<std::tuple<const char*, std::uint32_t, bool>>{
           {"number 64", 64, true}, {"number 0", 0, true}, {"native layout", 5, false}}) {
    infoZone z;
    z.client(1)->target = later;
    ASSERT_FALSE(handleSocialAction(*z.zone, z.client(1), socialAction(1, number))) << name;
    EXPECT_TRUE(z.received(1).empty()) << name;
    EXPECT_TRUE(z.received(3).empty()) << name;
  }
}

}  // namespace
}  // namespace qv
