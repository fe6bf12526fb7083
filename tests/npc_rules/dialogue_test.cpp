// NPC dialogue on a zone without a database: a scripted NPC and the arrival
// hall representatives, talked to by a player standing near them.
#include "npc_rules/dialogue.hpp"
#include "npc_rules/handlers.hpp"

#include "../movement/movement_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

using namespace testing_session;

constexpr std::uint32_t surveyor = 1'000'001;   // a scripted NPC
constexpr std::uint32_t clanEnvoy = 1'000'002;  // the hall's side-1 representative
constexpr std::uint32_t neutralEnvoy = 1'000'003;

// Bytes not written here stay zero. The index fills bytes 26 to 29, so a cut to 30 keeps it whole
// and a cut to 29 loses its last byte.
std::vector<std::uint8_t> dialogueMessage(std::uint32_t type, std::uint32_t player, std::uint32_t npc,
                                          std::uint32_t index = 0, std::size_t size = 34) {
  // The whole message, cut to `size`: a short one keeps the fields that fit.
  std::vector<std::uint8_t> m(34);
  putU32(m, 0, type);
  putU32(m, 4, characterIdentity);
  putU32(m, 8, player);
  putU16(m, 16, 2);
  putU32(m, 18, characterIdentity);
  putU32(m, 22, npc);
  putU32(m, 26, index);
  m.resize(size);
  return m;
}
std::vector<std::uint8_t> opening(std::uint32_t npc) { return dialogueMessage(dialogueOpenMessage, 1, npc); }
std::vector<std::uint8_t> choosing(std::uint32_t npc, std::uint32_t index) {
  return dialogueMessage(dialogueChoiceMessage, 1, npc, index, 30);
}

// What one dialogue message says: its type, NPC and payload decoded.
struct said {
  std::uint32_t type = 0;
  std::uint32_t npc = 0;
  std::string text;                  // a text message
  std::vector<std::string> choices;  // a choices message
  std::uint32_t first = 0;           // an open or end message's first word
};

// Decodes what the client was sent, whose fields start after the message header, unlike the
// messages built above, which start with their type. The shared prefix is checked with EXPECT, so
// a mismatch is reported and decoding goes on.
std::vector<said> dialogueOf(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<said> out;
  for (const auto& p : packets) {
    said s;
    s.type = typeOf(p);
    const std::size_t b = messageHeaderSize;
    EXPECT_EQ(getU16(p, b), 2u);
    EXPECT_EQ(getU32(p, b + 2), characterIdentity);
    s.npc = getU32(p, b + 6);
    const std::size_t at = b + 10;
    if (s.type == dialogueTextMessage) {
      // The text's length is the payload's second word and its bytes follow at offset 8.
      s.text.assign(p.begin() + at + 8, p.begin() + at + 8 + getU32(p, at + 4));
    } else if (s.type == dialogueChoicesMessage) {
      std::size_t k = at + 4;
      // The payload opens with the number of choices, then each one is a length word and its
      // bytes. With lengths 3 and 5, k moves from at + 4 to at + 11 and then to at + 20.
      for (std::uint32_t n = getU32(p, at); n > 0; --n) {
        const std::uint32_t len = getU32(p, k);
        s.choices.emplace_back(p.begin() + k + 4, p.begin() + k + 4 + len);
        k += 4 + len;
      }
    } else {
      s.first = getU32(p, at);
    }
    out.push_back(s);
  }
  return out;
}

struct dialogueZone : movementZone {
  dialogueZone() { add(1, outdoors); }
  // Files the NPC in the zone and in client 1's own set. A second call with the same id replaces
  // the character in the zone, which is how a test moves an NPC.
  void npc(std::uint32_t id, const std::string& group, vec3 at) {
    auto n = std::make_shared<character>();
    n->id = id;
    n->npc = true;
    n->health = 100;
    n->playfield = outdoors;
    n->position = at;
    n->npcDefinitionID = group;
    zone->characters[id] = n;
    client(1)->npcs.insert(id);
  }
  // What the NPC answers to the message.
  std::vector<said> talk(const std::vector<std::uint8_t>& m) {
    EXPECT_FALSE(handleNPCDialogue(*zone, client(1), m));
    auto all = received(1);
    std::vector<std::vector<std::uint8_t>> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return dialogueOf(fresh);
  }
  std::size_t seen = 0;
};

TEST(HandleNPCDialogue, ShortMessagesFailByTheirType) {
  dialogueZone z;
  // Each of the first three sizes is one byte below the length the other tests send successfully
  // for an opening, an end and a choice. Three bytes cannot even hold the type word.
  for (const auto& [type, size] : std::vector<std::pair<std::uint32_t, std::size_t>>{{dialogueOpenMessage, 33},
                                                                                     {dialogueEndMessage, 33},
                                                                                     {dialogueChoiceMessage, 29},
                                                                                     {dialogueOpenMessage, 3}}) {
    const error e = handleNPCDialogue(*z.zone, z.client(1), dialogueMessage(type, 1, surveyor, 0, size));
    ASSERT_TRUE(e) << std::hex << type << " " << size;
    EXPECT_EQ(e.message(), "short NPC dialogue message");
  }
  // At 30 bytes the choice is long enough, and having no such NPC or conversation in the zone is
  // not an error.
  EXPECT_FALSE(handleNPCDialogue(*z.zone, z.client(1), choosing(surveyor, 0)));
}

TEST(HandleNPCDialogue, AScriptIsWalkedWithinTenMetresAndEndsOnAChoiceItNoLongerOffers) {
  dialogueZone z;
  // The expected texts are read from the script itself, found by the same string the NPC carries
  // as its definition, so the test does not repeat its wording.
  const NPCScript* script = npcScript("550/district/8/fixed/3");
  ASSERT_NE(script, nullptr);
  z.npc(surveyor, "550/district/8/fixed/3", {110.5f, 10, 100});
  EXPECT_TRUE(z.talk(opening(surveyor)).empty()) << "10.5 m away";

  // The player stands at x = 100, so this is 9.9 m away and within reach.
  z.npc(surveyor, "550/district/8/fixed/3", {109.9f, 10, 100});
  const auto greeting = z.talk(opening(surveyor));
  ASSERT_EQ(greeting.size(), 3u);
  EXPECT_EQ(greeting[0].type, dialogueOpenMessage);
  EXPECT_EQ(greeting[0].first, 1u);
  EXPECT_EQ(greeting[1].text, script->Greeting + "\n");
  ASSERT_EQ(greeting[2].type, dialogueChoicesMessage);
  ASSERT_EQ(greeting[2].choices.size(), script->Entries.size());
  EXPECT_EQ(greeting[2].choices[0], script->Entries[0].Choice);
  EXPECT_EQ(greeting[2].npc, surveyor);
  EXPECT_TRUE(z.talk(opening(surveyor)).empty()) << "already open";

  // Choices count from zero, so 2 picks the third entry. The choices are sent again after the
  // reply, which keeps the conversation open.
  const auto reply = z.talk(choosing(surveyor, 2));
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[0].text, "\n" + script->Entries[2].Reply + "\n");
  EXPECT_EQ(reply[1].type, dialogueChoicesMessage);

  // An index equal to the number of entries is the first one out of range; it ends the
  // conversation instead of failing the message.
  const auto ended = z.talk(choosing(surveyor, static_cast<std::uint32_t>(script->Entries.size())));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].type, dialogueEndMessage);
  EXPECT_EQ(ended[0].first, 5u);
  EXPECT_FALSE(z.client(1)->dialogue);
  EXPECT_TRUE(z.talk(choosing(surveyor, 0)).empty()) << "no conversation to answer";

  // Walking out of reach ends an open conversation at the next message.
  (void)z.talk(opening(surveyor));
  // The NPC at x = 109.9 is now 20.1 m away. Choice 0 is still on offer, so distance alone causes
  // the end.
  z.player(1).position = {130, 10, 100};
  const auto away = z.talk(choosing(surveyor, 0));
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].type, dialogueEndMessage);
}

TEST(HandleNPCDialogue, TheHallRepresentativesSpeakForTheirSideAndANewConversationEndsTheOld) {
  dialogueZone z;
  // The two stand 5 m either side of the player, so neither is out of reach when the conversation
  // changes hands.
  z.npc(clanEnvoy, "4604/district/0/fixed/0", {105, 10, 100});
  z.npc(neutralEnvoy, "4604/district/0/fixed/1", {95, 10, 100});
  const auto clan = z.talk(opening(clanEnvoy));
  ASSERT_EQ(clan.size(), 3u);
  EXPECT_EQ(clan[1].text,
            "You can join the Clans. If you are ready, I can send you to the Clan Training ground with your starting "
            "map and Clan equipment.\n");
  EXPECT_EQ(clan[2].choices, (std::vector<std::string>{"Join the Clans and enter the training ground.",
                                                       "I want to look around first."}));

  // The end naming the old NPC comes before the new NPC's open, text and choices, which makes four
  // messages instead of three.
  const auto neutral = z.talk(opening(neutralEnvoy));
  ASSERT_EQ(neutral.size(), 4u);
  EXPECT_EQ(neutral[0].type, dialogueEndMessage);
  EXPECT_EQ(neutral[0].npc, clanEnvoy);
  EXPECT_EQ(neutral[1].type, dialogueOpenMessage);
  EXPECT_EQ(neutral[1].npc, neutralEnvoy);
  EXPECT_EQ(neutral[2].text.substr(0, 24), "You can remain neutral. ");

  // This choice closes the conversation: an end follows the reply where the scripted NPC offered
  // its choices again.
  const auto goodbye = z.talk(choosing(neutralEnvoy, 1));
  ASSERT_EQ(goodbye.size(), 2u);
  EXPECT_EQ(goodbye[0].text, "\nYou can speak to the other representatives before deciding.\n");
  EXPECT_EQ(goodbye[1].type, dialogueEndMessage);

  // A closed conversation is forgotten without a word.
  (void)z.talk(opening(clanEnvoy));
  EXPECT_TRUE(z.talk(dialogueMessage(dialogueEndMessage, 1, clanEnvoy)).empty());
  EXPECT_FALSE(z.client(1)->dialogue);
}

TEST(ArrivalHallDialogue, UnknownTopicsGetNothing) {
  EXPECT_EQ(arrivalHallDialogue(2, "topic-1"), Dialogue{});
  EXPECT_EQ(arrivalHallDialogue(2, "").Choices.front().ID, "depart");
  // The side comes from the NPC's definition string, and a string from outside the hall gives no
  // value rather than some default side.
  EXPECT_EQ(arrivalHallSide("4604/district/0/fixed/19"), std::optional<std::uint16_t>(2));
  EXPECT_EQ(arrivalHallSide("550/district/8/fixed/3"), std::nullopt);
}

}  // namespace
}  // namespace qv
