// The dispatch table: one case per row of the message table and of its use
// and character action sub-tables, with the cases between rows.
#include "dispatch/dispatch.hpp"

#include "protocol/bytes.hpp"
#include "world/zone_runtime.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace qv {
namespace {

using bytes = std::vector<std::uint8_t>;

// A message of `size` bytes (at least 16) of `type`, with the given words.
bytes message(std::uint32_t type, std::size_t size,
              std::initializer_list<std::pair<std::size_t, std::uint32_t>> words = {}) {
  // The header words are the same for each message: the type at offset 0, then 50000 and 7. The
  // given words are written last, so one at offset 0, 4 or 8 would replace a header word, and each
  // needs four bytes within size.
  bytes m(size, 0);
  putU32(m, 0, type);
  putU32(m, 4, 50000);
  putU32(m, 8, 7);
  for (const auto& [at, v] : words) putU32(m, at, v);
  return m;
}

constexpr std::uint32_t use = 0x52526858;
// The action code sits at offset 16. The default of 36 bytes is the shortest length that is not
// refused; one byte less ends the connection.
bytes action(std::uint32_t code, std::size_t size = 36) { return message(0x5E477770, size, {{16, code}}); }

// One row: the message goes through routing and then through the handler itself, so body needs a
// length that its handler accepts.
struct dispatchCase {
  const char* what;
  bytes body;
  const char* handler;  // "" when the message is ignored
  // Left out in most rows, which therefore expect zone; the rows for the directory name it.
  messagePlace place = messagePlace::zone;
};

// Several rows differ by a single value to pin which rule comes first. In a use message of 56
// bytes, 5 at offset 24 is a mission return with 56001 at offset 48, but a reload with 56003 or 0
// there; 84 is a mission return with 56003 and loot with 1. At 48 bytes the kind at offset 40
// decides. Kind 104 picks the owned item handler at 48 bytes but falls to loot at 47.
const std::vector<dispatchCase>& cases() {
  using enum messagePlace;
  static const std::vector<dispatchCase> all = {
      {"dialogue 0x2103247D", message(0x2103247D, 30), "handleNPCDialogue"},
      {"mission removal", message(0x212C487A, 16), "handleMissionRemoval", directory},
      {"target selection", message(0x2252445F, 28), "handleTargetSelection"},
      {"movement 0x25327751", message(0x25327751, 16), "handleMovement"},
      {"follow", message(0x260F3671, 45), "handlePlayerFollow"},
      {"dialogue 0x270A4C62", message(0x270A4C62, 34), "handleNPCDialogue"},
      {"combat 0x28494070", message(0x28494070, 25), "handleCombat"},
      {"mission acceptance", message(0x291F361B, 16), "handleMissionAcceptance"},
      {"movement 0x2D2B2169", message(0x2D2B2169, 16), "handleMovement"},
      {"trade", message(0x36284F6E, 40), "handleTrade"},
      {"inventory 0x3A243F41", message(0x3A243F41, 36), "handleInventory"},
      {"dialogue 0x3B132D64", message(0x3B132D64, 34), "handleNPCDialogue"},
      {"social action", message(0x3B290771, 28), "handleSocialAction"},
      {"skill training", message(0x3E205660, 620, {{16, 75}}), "handleSkillTraining"},
      {"inventory 0x47537A24", message(0x47537A24, 36), "handleInventory"},
      {"combat 0x4A41203E", message(0x4A41203E, 20), "handleCombat"},
      {"weapon special", message(0x51492120, 28), "handleWeaponSpecial"},
      {"movement 0x54111123", message(0x54111123, 52), "handleMovement"},
      {"ready", message(0x570C2039, 16), "handleCharacterReady"},
      {"mission offers", message(0x5C436609, 16), "handleMissionOffers"},
      {"pet command", message(0x6B333303, 36), "handlePetCommand"},
      {"combat 0x76793F0D", message(0x76793F0D, 20), "handleCombat"},
      {"unknown type", message(0x12345678, 40), ""},
      {"the removal message a client never sends", message(0x36510078, 16), ""},
      // The use message, rows in order.
      {"use 56: 5 and booth", message(use, 56, {{24, 5}, {48, 56001}}), "handleMissionReturn", directory},
      {"use 56: 84 and mission", message(use, 56, {{24, 84}, {48, 56003}}), "handleMissionReturn", directory},
      {"use 56: 5 and mission is a reload", message(use, 56, {{24, 5}, {48, 56003}}), "handleReload"},
      {"use 56: 5", message(use, 56, {{24, 5}}), "handleReload"},
      {"use 56: 84 without a mission is loot", message(use, 56, {{24, 84}, {48, 1}}), "handleLootUse"},
      {"use 48: weapons", message(use, 48, {{40, 101}}), "handleOwnedItemUse"},
      {"use 48: armour", message(use, 48, {{40, 102}}), "handleOwnedItemUse"},
      {"use 48: inventory", message(use, 48, {{40, 104}}), "handleOwnedItemUse"},
      {"use 48: backpack", message(use, 48, {{40, 107}}), "handleOwnedItemUse"},
      {"use 48: container", message(use, 48, {{40, 51017}}), "handleOwnedItemUse"},
      {"use 48: shop", message(use, 48, {{40, 51035}}), "handleShopUse"},
      {"use 48: character", message(use, 48, {{40, 50000}}), "handleShopUse"},
      {"use 48: booth", message(use, 48, {{40, 56001}}), "handleMissionBoothUse"},
      {"use 48: static object", message(use, 48, {{40, 51005}}), "handleTerminalUse"},
      {"use 48: terminal", message(use, 48, {{40, 51059}}), "handleTerminalUse"},
      {"use 48: implants are loot", message(use, 48, {{40, 103}}), "handleLootUse"},
      {"use 48: 100 is loot", message(use, 48, {{40, 100}}), "handleLootUse"},
      {"use 47: inventory kind at another length", message(use, 47, {{40, 104}}), "handleLootUse"},
      {"use 16", message(use, 16), "handleLootUse"},
      // The character action, one case per action number.
      {"action 19", action(19), "handleNanoCast"},
      {"action 108", action(108), "handleNanoCast"},
      {"action 22", action(22), "handleTeamAction"},
      {"action 24", action(24), "handleTeamAction"},
      {"action 25", action(25), "handleTeamAction"},
      {"action 26", action(26), "handleTeamAction"},
      {"action 28", action(28), "handleTeamAction"},
      {"action 127", action(127), "handleTeamAction"},
      {"action 145", action(145), "handleTeamAction"},
      {"action 52", action(52), "handleInventory"},
      {"action 53", action(53), "handleInventory"},
      {"action 112", action(112), "handleInventory"},
      {"action 65", action(65), "handleNanoRemoval"},
      {"action 81", action(81), "handleItemCombination"},
      {"action 86", action(86), "handlePosture"},
      {"action 87", action(87), "handlePosture"},
      {"action 105", action(105), "handleCharacterInfo"},
      {"action 106", action(106), "handleBankClose"},
      {"action 109", action(109), "handleReclaim"},
      {"action 110", action(110), "handleReclaim"},
      {"action 142", action(142), "handleLootClose"},
      {"action 152", action(152), "handleResurrection"},
      {"action 163", action(163), "handleSneak"},
      {"action 107 is ignored", action(107), ""},
      {"action 23 is ignored", action(23), ""},
      {"action 120 (logout) is the connection's", action(120), ""},
      {"a longer action", action(86, 60), "handlePosture"},
  };
  return all;
}

TEST(Dispatch, EachRowPicksItsHandlerAndPlace) {
  server zone;
  // A fresh client has no character, so the handlers can be called for each row without a
  // populated world; the check is that they raise no error, not what they do.
  auto client = std::make_shared<worldClient>();
  for (const dispatchCase& c : cases()) {
    SCOPED_TRACE(c.what);
    auto route = routeWorldMessage(c.body);
    // Routing has three results: an error, an empty route for an ignored message, and a route with
    // handler and place. An ignored message is not an error, so this must hold for the rows with
    // an empty handler too.
    ASSERT_TRUE(route) << route.error().message();
    if (*c.handler == '\0') {
      EXPECT_FALSE(route->has_value()) << (*route)->name;
    } else {
      // Stops the test here, because the two lines below read through the route.
      ASSERT_TRUE(route->has_value());
      EXPECT_EQ((*route)->name, c.handler);
      EXPECT_EQ((*route)->place, c.place);
    }
    // The zone loop sends these messages to the directory.
    EXPECT_EQ(runsOnDirectory(c.body), c.place == messagePlace::directory);
    // A message of the length its handler takes passes without an error
    // (a bare zone and a client without a character ignore it).
    EXPECT_FALSE(handleWorldMessage(zone, client, c.body));
  }
}

TEST(Dispatch, ACharacterActionUnder36BytesEndsTheConnection) {
  server zone;
  auto client = std::make_shared<worldClient>();
  // 107 is ignored, 86 has a handler and 0 has no row: the length is checked before the code makes
  // a difference, so the three end alike.
  for (const std::uint32_t code : {107u, 86u, 0u}) {
    const bytes shortAction = action(code, 35);
    EXPECT_EQ(routeWorldMessage(shortAction).error().message(), "short character action message") << code;
    // Routing reports the error and handling must pass it on unchanged.
    EXPECT_EQ(handleWorldMessage(zone, client, shortAction).message(), "short character action message") << code;
  }
  // With the missing byte added, action 107 is merely ignored again.
  EXPECT_FALSE(handleWorldMessage(zone, client, action(107, 36)));
  // Shorter than a message type: nothing to dispatch.
  EXPECT_FALSE(handleWorldMessage(zone, client, bytes{0x5E, 0x47}));
}

TEST(Dispatch, ATeamActionOfAnotherLengthEndsTheConnectionWhateverTheClientsState) {
  server zone;
  auto client = std::make_shared<worldClient>();  // loading, without a character
  // The seven action codes that the table above routes to handleTeamAction.
  for (const std::uint32_t code : {22u, 24u, 25u, 26u, 28u, 127u, 145u}) {
    SCOPED_TRACE(code);
    // 37 bytes pass the general minimum of 36, but a team action must have exactly 36. A client
    // without a character would otherwise have its message ignored, so an error here means the
    // length is checked before the state.
    EXPECT_EQ(handleWorldMessage(zone, client, action(code, 37)).message(), "invalid team action length");
    // At the right length the client's state takes over and the message is dropped without an
    // error.
    EXPECT_FALSE(handleWorldMessage(zone, client, action(code, 36)));
  }
  // Every other row still checks the state first: the same client's longer
  // posture is ignored.
  EXPECT_FALSE(handleWorldMessage(zone, client, action(86, 37)));
}

}  // namespace
}  // namespace qv
