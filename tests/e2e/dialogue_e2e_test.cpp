// NPC dialogue with the real executable: a character stored in the arrival
// hall (4604) a few metres from the neutral representative talks to it and
// departs through it.
#include "database/sql.hpp"
#include "e2e/world_e2e.hpp"

#include <filesystem>
#include <set>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t hall = 4604;
constexpr std::uint32_t openMessage = 0x3B132D64;
constexpr std::uint32_t choiceMessage = 0x2103247D;
constexpr std::uint32_t endMessage = 0x270A4C62;
constexpr std::uint32_t textMessage = 0x5D70532A;
constexpr std::uint32_t choicesMessage = 0x55704D31;
constexpr std::uint32_t dialogueTeleportMessage = 0x43197D22;
constexpr const char* password = "correct horse";

// A dialogue message's body after the 16-byte message header: 2, 50000, the
// NPC, then the choice index of a choice message.
std::string dialogueBody(std::uint32_t npc, std::optional<std::uint32_t> index = std::nullopt) {
  std::string body = std::string("\x00\x02", 2) + be32(characterIdentity) + be32(npc);
  body += index ? be32(*index) : be32(0) + std::string(4, '\0');
  return body;
}

// The text of a text message (the payload after 2, 50000 and the NPC).
std::string textOf(const packetBytes& p) {
  const std::uint32_t n = getBE32(p, 50);
  return std::string(p.begin() + 54, p.begin() + 54 + n);
}

struct DialogueE2E : worldE2E {
  // Stores the character in the hall at (x, y, z), still on no side, with a
  // password, so that the next start can list it.
  void placeInHall(std::uint32_t id, float x, float y, float z) {
    auto db = openWorld();
    ASSERT_TRUE(db);
    ASSERT_FALSE(
        db->exec("UPDATE characters SET playfield = ?, position_x = ?, position_y = ?, position_z = ?, "
                 "appearance_side = 0 WHERE id = ?",
                 hall, double(x), double(y), double(z), id));
    setCredentials(*db, id, fmt::format("Local Explorer {}", id), password);
    ASSERT_FALSE(db->close());
  }
  void list(std::uint32_t id) { worldE2E::list(fmt::format("Local Explorer {}", id), password); }
};

TEST_F(DialogueE2E, TalkingToTheNeutralRepresentativeWalksItsScriptAndDepartLeavesTheHall) {
  start();
  const std::uint32_t a = newCharacter();
  stop();
  // The neutral representative stands at (182.7, 1.31, 165); the other two
  // are more than 10 m from this spot.
  placeInHall(a, 182.7f, 1.31f, 161);
  start();
  list(a);
  select(a);
  gameClient c = joinWorld(a);
  const auto picture = readUntil(c, gameTimeMessage, a);
  ASSERT_FALSE(picture.empty());
  ASSERT_TRUE(is(picture.front(), playfieldMessage, hall)) << server->output();
  std::set<std::uint32_t> npcs;
  for (const auto& p : picture)
    if (isGame(p) && typeOf(p) == characterMessage && aboutOf(p) >= 1'000'000) npcs.insert(aboutOf(p));
  ASSERT_EQ(npcs.size(), 3u) << "the three representatives";
  ASSERT_FALSE(c.send(gameFrame(characterReadyMessage, a, "")));

  // Only the representative within 10 m answers.
  for (std::uint32_t npc : npcs) ASSERT_FALSE(c.send(gameFrame(openMessage, a, dialogueBody(npc))));
  const auto greeting = readUntil(c, choicesMessage, a);
  ASSERT_GE(greeting.size(), 3u);
  const std::uint32_t envoy = getBE32(greeting.back(), 42);
  const auto& open = greeting[greeting.size() - 3];
  EXPECT_TRUE(is(open, openMessage, a));
  EXPECT_EQ(getBE32(open, 42), envoy);
  EXPECT_EQ(getBE32(open, 46), 1u);
  const auto& text = greeting[greeting.size() - 2];
  ASSERT_TRUE(is(text, textMessage, a));
  EXPECT_EQ(textOf(text),
            "You can remain neutral. If you are ready, I can send you to the Neutral Training ground with your "
            "starting map.\n");
  EXPECT_EQ(getBE32(greeting.back(), 46), 2u) << "two choices";

  // "I want to look around first."
  ASSERT_FALSE(c.send(gameFrame(choiceMessage, a, dialogueBody(envoy, 1))));
  const auto goodbye = readUntil(c, endMessage, a);
  ASSERT_GE(goodbye.size(), 2u);
  EXPECT_EQ(textOf(goodbye[goodbye.size() - 2]), "\nYou can speak to the other representatives before deciding.\n");
  EXPECT_EQ(getBE32(goodbye.back(), 42), envoy);
  EXPECT_EQ(getBE32(goodbye.back(), 46), 5u);

  // "Remain neutral and enter the training ground.": no word from the NPC,
  // the client is sent to the neutral training ground (954).
  ASSERT_FALSE(c.send(gameFrame(openMessage, a, dialogueBody(envoy))));
  (void)readUntil(c, choicesMessage, a);
  ASSERT_FALSE(c.send(gameFrame(choiceMessage, a, dialogueBody(envoy, 0))));
  const auto departing = readUntil(c, dialogueTeleportMessage, a);
  ASSERT_FALSE(departing.empty());
  for (const auto& p : departing) {
    for (std::uint32_t type : {textMessage, choicesMessage, openMessage})
      EXPECT_FALSE(is(p, type, a)) << std::hex << type;
  }
  EXPECT_EQ(getBE32(departing.back(), 64), 954u) << server->output();
  c.close();
}

}  // namespace
}  // namespace qv::testing
