/*
 * Finds the handler for a game message by searching constant tables, then runs it if the sender's
 * state allows. routeWorldMessage looks up the type and passes use messages and character actions
 * on to subRoute; handleWorldMessage takes the resulting route through its form check, its state
 * check and its handler. runsOnDirectory does the same routing only to report the place. Routing
 * reads nothing but the message bytes, so both calls agree on the same message.
 */
#include "dispatch/dispatch.hpp"

#include "combat/handlers.hpp"
#include "item_rules/handlers.hpp"
#include "mission_rules/handlers.hpp"
#include "movement/handlers.hpp"
#include "movement/movement_handlers.hpp"
#include "npc_rules/handlers.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/identity_types.hpp"
#include "session/character_info.hpp"
#include "session/resurrection.hpp"
#include "team_rules/team_actions.hpp"
#include "world/acting_player.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

using bytes = std::span<const std::uint8_t>;
// Shortens the tables below. Inside handleWorldMessage the parameter of the same name hides this
// constant.
constexpr auto zone = messagePlace::zone;
constexpr auto directory = messagePlace::directory;

// Fits handleCharacterReady, which takes no message, to the common handler shape.
error characterReady(server& z, const std::shared_ptr<worldClient>& c, bytes) { return handleCharacterReady(z, c); }
// Placeholders of the two rows that the sub-tables below decide further.
error chosenByUse(server&, const std::shared_ptr<worldClient>&, bytes) { return {}; }
// Neither placeholder is reached by routing, which sends both types to subRoute before it would
// return their rows. The rows must still be there, because a type absent from messageRows is
// ignored before subRoute is tried.
error chosenByAction(server&, const std::shared_ptr<worldClient>&, bytes) { return {}; }

// What a handler needs of the client that sent its message (the client is
// always still the zone's client of its id): checked before it runs.
constexpr requiredState current = requiredState::current;
constexpr requiredState character = requiredState::character;
constexpr requiredState ready = requiredState::ready;
constexpr requiredState readyCharacter = requiredState::ready | requiredState::character;
constexpr requiredState readyAlive = requiredState::ready | requiredState::alive;
// Asks for the layout and a character but does not itself name ready, unlike the other later
// combinations.
constexpr requiredState laterCharacter = requiredState::layout | requiredState::character;
constexpr requiredState laterReady = requiredState::layout | requiredState::ready;
constexpr requiredState laterReadyCharacter = laterReady | requiredState::character;
constexpr requiredState laterReadyAlive = laterReady | requiredState::alive;

// The search takes the first row with a matching type, so a second row for the same type would
// never be used.
struct messageRow {
  std::uint32_t type;
  worldMessageRoute route;
};

// By message type. The use message and the character action are chosen
// further by the tables below.
constexpr std::array messageRows{
    messageRow{dialogueChoiceMessage, {"handleNPCDialogue", handleNPCDialogue, zone, current}},
    messageRow{missionRemovalMessage, {"handleMissionRemoval", handleMissionRemoval, directory, laterReady}},
    messageRow{targetSelectionMessage, {"handleTargetSelection", handleTargetSelection, zone, ready}},
    messageRow{poseMovementMessage, {"handleMovement", handleMovement, zone, readyAlive}},
    messageRow{followMessage, {"handlePlayerFollow", handlePlayerFollow, zone, laterReadyAlive}},
    messageRow{dialogueEndMessage, {"handleNPCDialogue", handleNPCDialogue, zone, current}},
    messageRow{attackMessage, {"handleCombat", handleCombat, zone, readyAlive}},
    messageRow{missionAcceptanceMessage, {"handleMissionAcceptance", handleMissionAcceptance, zone, laterReadyAlive}},
    messageRow{shortPoseMovementMessage, {"handleMovement", handleMovement, zone, readyAlive}},
    messageRow{tradeMessage, {"handleTrade", handleTrade, zone, laterReady}},
    messageRow{itemDropMessage, {"handleInventory", handleInventory, zone, readyAlive}},
    messageRow{dialogueOpenMessage, {"handleNPCDialogue", handleNPCDialogue, zone, current}},
    messageRow{socialActionMessage, {"handleSocialAction", handleSocialAction, zone, laterCharacter}},
    messageRow{skillTrainingMessage, {"handleSkillTraining", handleSkillTraining, zone, readyCharacter}},
    messageRow{itemMoveMessage, {"handleInventory", handleInventory, zone, readyAlive}},
    messageRow{stopAttackMessage, {"handleCombat", handleCombat, zone, readyAlive}},
    messageRow{weaponSpecialMessage, {"handleWeaponSpecial", handleWeaponSpecial, zone, laterReadyAlive}},
    messageRow{useMessage, {"use", chosenByUse, zone, current}},
    messageRow{movementMessage, {"handleMovement", handleMovement, zone, readyAlive}},
    messageRow{characterReadyMessage, {"handleCharacterReady", characterReady, zone, character}},
    messageRow{missionOfferMessage, {"handleMissionOffers", handleMissionOffers, zone, laterReadyAlive}},
    messageRow{characterActionMessage, {"character action", chosenByAction, zone, current}},
    messageRow{petCommandMessage, {"handlePetCommand", handlePetCommand, zone, laterReadyAlive}},
    messageRow{aggDefMessage, {"handleCombat", handleCombat, zone, readyAlive}},
};

// Reads the four bytes at an offset, or gives 0 when the message ends before them: in a 48-byte
// message offset 40 is readable, while offset 48 yields 0. A caller that must tell a real 0 from
// missing bytes has to check the length itself.
std::uint32_t word(bytes m, std::size_t at) { return m.size() >= at + 4 ? getU32(m, at) : 0; }

bool oneOf(std::uint32_t v, std::initializer_list<std::uint32_t> set) { return std::ranges::find(set, v) != set.end(); }

// The use message: the first row whose condition holds; the last takes every
// use message.
struct useRow {
  // A plain function pointer, so the conditions must be lambdas without captures; that also lets
  // the table be a compile-time constant.
  bool (*matches)(bytes m);
  worldMessageRoute route;
};
// Order matters among the 56-byte rows. A message with 5 at offset 24 and missionBoothIdentity at
// offset 48 meets both the first and the third condition, and goes to handleMissionReturn only
// because that row comes before handleReload.
constexpr std::array useRows{
    useRow{[](bytes m) { return m.size() == 56 && word(m, 24) == 5 && word(m, 48) == missionBoothIdentity; },
           {"handleMissionReturn", handleMissionReturn, directory, laterReadyAlive}},
    useRow{[](bytes m) { return m.size() == 56 && word(m, 24) == 84 && word(m, 48) == missionIdentity; },
           {"handleMissionReturn", handleMissionReturn, directory, laterReadyAlive}},
    useRow{[](bytes m) { return m.size() == 56 && word(m, 24) == 5; },
           {"handleReload", handleReload, zone, laterReadyAlive}},
    useRow{[](bytes m) {
             // The 48-byte rows all test the word at offset 40. Their sets should stay disjoint,
             // since a value listed twice would go to the earlier row; a value in none of them
             // falls through to handleLootUse.
             return m.size() == 48 && oneOf(word(m, 40), {101, 102, 104, 107, containerIdentity});
           },
           {"handleOwnedItemUse", handleOwnedItemUse, zone, laterReadyAlive}},
    useRow{[](bytes m) {
             // The only use row that does not ask for alive.
             return m.size() == 48 && oneOf(word(m, 40), {shopIdentity, characterIdentity});
           },
           {"handleShopUse", handleShopUse, zone, laterReady}},
    useRow{[](bytes m) { return m.size() == 48 && word(m, 40) == missionBoothIdentity; },
           {"handleMissionBoothUse", handleMissionBoothUse, zone, laterReadyAlive}},
    useRow{[](bytes m) {
             // This row and the last one leave out the layout requirement that the rows above
             // carry.
             return m.size() == 48 && oneOf(word(m, 40), {plainItemIdentity, reclaimTerminalIdentity});
           },
           {"handleTerminalUse", handleTerminalUse, zone, readyAlive}},
    useRow{[](bytes) { return true; }, {"handleLootUse", handleLootUse, zone, readyAlive}},
};

// The character action, by the action word at offset 16; other actions are
// ignored.
constexpr std::size_t characterActionLength = 36;
// The team actions check their exact length before the client's state.
constexpr worldMessageRoute teamAction{"handleTeamAction", handleTeamAction, zone, ready, checkTeamActionLength};
// Pairs an action word with its route. The seven team rows copy one route, so they share the same
// length check and state requirement.
struct actionRow {
  std::uint32_t action;
  worldMessageRoute route;
};
// The matched action is not passed on. A handler named in several rows, such as handleInventory or
// handlePosture, receives the whole message and has only its bytes to tell the actions apart.
constexpr std::array actionRows{
    actionRow{castNanoAction, {"handleNanoCast", handleNanoCast, zone, laterReadyAlive}},
    actionRow{castAbortAction, {"handleNanoCast", handleNanoCast, zone, laterReadyAlive}},
    actionRow{teamKickAction, teamAction},
    actionRow{teamLeaveAction, teamAction},
    actionRow{teamPromoteAction, teamAction},
    actionRow{teamInviteAction, teamAction},
    actionRow{teamAnswerAction, teamAction},
    actionRow{teamLootOrderAction, teamAction},
    actionRow{teamLootOrderQueryAction, teamAction},
    actionRow{splitStackAction, {"handleInventory", handleInventory, zone, readyAlive}},
    actionRow{joinStackAction, {"handleInventory", handleInventory, zone, readyAlive}},
    actionRow{emptySlotAction, {"handleInventory", handleInventory, zone, readyAlive}},
    actionRow{nanoRemovalAction, {"handleNanoRemoval", handleNanoRemoval, zone, readyCharacter}},
    actionRow{combineAction, {"handleItemCombination", handleItemCombination, zone, laterReadyAlive}},
    actionRow{sitAction, {"handlePosture", handlePosture, zone, readyAlive}},
    actionRow{standAction, {"handlePosture", handlePosture, zone, readyAlive}},
    actionRow{characterInfoAction, {"handleCharacterInfo", handleCharacterInfo, zone, laterReadyCharacter}},
    actionRow{bankCloseAction, {"handleBankClose", handleBankClose, zone, laterReady}},
    actionRow{reclaimOpenAction, {"handleReclaim", handleReclaim, zone, laterReadyAlive}},
    actionRow{reclaimCloseAction, {"handleReclaim", handleReclaim, zone, laterReadyAlive}},
    actionRow{lootCloseAction, {"handleLootClose", handleLootClose, zone, laterReady}},
    actionRow{resurrectionAction, {"handleResurrection", handleResurrection, zone, readyCharacter}},
    actionRow{sneakAction, {"handleSneak", handleSneak, zone, laterReadyAlive}},
};

// Built on the first call and kept for the life of the program, so later short messages reuse the
// same error object.
const error& shortCharacterAction() {
  static const error e("short character action message");
  return e;
}

// Has three outcomes: an error for a malformed message, an empty optional for one to ignore, and a
// route. The caller has already found the type in messageRows.
result<std::optional<worldMessageRoute>> subRoute(bytes m) {
  using answer = std::optional<worldMessageRoute>;
  switch (word(m, 0)) {
    case useMessage:
      for (const useRow& row : useRows) {
        if (row.matches(m)) return answer(row.route);
      }
      // Not reached while the last row of useRows accepts everything.
      return answer();
    case characterActionMessage: {
      // Must come before the action is read, since word() would give 0 for a message too short to
      // hold it. A 20-byte message is refused even though its action word is complete; one longer
      // than 36 bytes passes.
      if (m.size() < characterActionLength) return fail(shortCharacterAction());
      const std::uint32_t action = word(m, 16);
      const auto it = std::ranges::find(actionRows, action, &actionRow::action);
      return it == actionRows.end() ? answer() : answer(it->route);
    }
    default:
      return answer();
  }
}

}  // namespace

result<std::optional<worldMessageRoute>> routeWorldMessage(std::span<const std::uint8_t> message) {
  // getU32 needs four bytes. A shorter message is ignored rather than reported as an error.
  if (message.size() < 4) return std::optional<worldMessageRoute>();
  const std::uint32_t type = getU32(message, 0);
  const auto it = std::ranges::find(messageRows, type, &messageRow::type);
  if (it == messageRows.end()) return std::optional<worldMessageRoute>();
  // The placeholder rows have done their work once the type is found; the real route, or none,
  // comes from the sub-table.
  if (type == useMessage || type == characterActionMessage) return subRoute(message);
  return std::optional<worldMessageRoute>(it->route);
}

error handleWorldMessage(server& zone, const std::shared_ptr<worldClient>& client,
                         std::span<const std::uint8_t> message) {
  auto route = routeWorldMessage(message);
  if (!route) return route.error();
  // An empty route is success with nothing done, unlike the routing error above.
  if (!*route) return {};
  const worldMessageRoute& chosen = **route;
  // A team action of the wrong length returns its error here even from a client that is not ready.
  // After the state check it would be silently dropped instead.
  if (chosen.form) {
    if (error err = chosen.form(message)) return err;
  }
  // The client's state, once for every handler; a message its sender may not
  // send now is ignored.
  if (!meets(zone, client, chosen.needs)) return {};
  // The route's place is not looked at here: the handler runs wherever this function was called,
  // so the caller has to ask runsOnDirectory beforehand.
  return chosen.handler(zone, client, message);
}

// A routing error counts as false, so a short character action stays with the zone, where
// handleWorldMessage routes it again and returns the error.
bool runsOnDirectory(std::span<const std::uint8_t> message) {
  auto route = routeWorldMessage(message);
  return route && *route && (**route).place == messagePlace::directory;
}

}  // namespace qv
