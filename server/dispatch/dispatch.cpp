#include "dispatch/dispatch.hpp"

#include "combat/handlers.hpp"
#include "item_rules/handlers.hpp"
#include "mission_rules/handlers.hpp"
#include "movement/handlers.hpp"
#include "npc_rules/handlers.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "session/character_info.hpp"
#include "session/resurrection.hpp"
#include "movement/movement_handlers.hpp"
#include "social/team_actions.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

using bytes = std::span<const std::uint8_t>;
constexpr auto zone = messagePlace::zone;
constexpr auto directory = messagePlace::directory;

error characterReady(server& z, const std::shared_ptr<worldClient>& c, bytes) { return handleCharacterReady(z, c); }
error dispatchUse(server& z, const std::shared_ptr<worldClient>& c, bytes m);
error dispatchCharacterAction(server& z, const std::shared_ptr<worldClient>& c, bytes m);

struct messageRow {
  std::uint32_t type;
  worldMessageRoute route;
};

// By message type. The use message and the character action are chosen
// further by the tables below.
constexpr std::array messageRows{
    messageRow{0x2103247D, {"handleNPCDialogue", handleNPCDialogue, zone}},
    messageRow{0x212C487A, {"handleMissionRemoval", handleMissionRemoval, directory}},
    messageRow{0x2252445F, {"handleTargetSelection", handleTargetSelection, zone}},
    messageRow{0x25327751, {"handleMovement", handleMovement, zone}},
    messageRow{0x260F3671, {"handlePlayerFollow", handlePlayerFollow, zone}},
    messageRow{0x270A4C62, {"handleNPCDialogue", handleNPCDialogue, zone}},
    messageRow{0x28494070, {"handleCombat", handleCombat, zone}},
    messageRow{0x291F361B, {"handleMissionAcceptance", handleMissionAcceptance, zone}},
    messageRow{0x2D2B2169, {"handleMovement", handleMovement, zone}},
    messageRow{0x36284F6E, {"handleTrade", handleTrade, zone}},
    messageRow{0x3A243F41, {"handleInventory", handleInventory, zone}},
    messageRow{0x3B132D64, {"handleNPCDialogue", handleNPCDialogue, zone}},
    messageRow{0x3B290771, {"handleSocialAction", handleSocialAction, zone}},
    messageRow{0x3E205660, {"handleSkillTraining", handleSkillTraining, zone}},
    messageRow{0x47537A24, {"handleInventory", handleInventory, zone}},
    messageRow{0x4A41203E, {"handleCombat", handleCombat, zone}},
    messageRow{0x51492120, {"handleWeaponSpecial", handleWeaponSpecial, zone}},
    messageRow{useMessage, {"use", dispatchUse, zone}},
    messageRow{0x54111123, {"handleMovement", handleMovement, zone}},
    messageRow{characterReadyMessage, {"handleCharacterReady", characterReady, zone}},
    messageRow{0x5C436609, {"handleMissionOffers", handleMissionOffers, zone}},
    messageRow{characterActionMessage, {"character action", dispatchCharacterAction, zone}},
    messageRow{0x6B333303, {"handlePetCommand", handlePetCommand, zone}},
    messageRow{0x76793F0D, {"handleCombat", handleCombat, zone}},
};

std::uint32_t word(bytes m, std::size_t at) { return m.size() >= at + 4 ? getU32(m, at) : 0; }

bool oneOf(std::uint32_t v, std::initializer_list<std::uint32_t> set) { return std::ranges::find(set, v) != set.end(); }

// The use message: the first row whose condition holds; the last takes every
// use message.
struct useRow {
  bool (*matches)(bytes m);
  worldMessageRoute route;
};
constexpr std::array useRows{
    useRow{[](bytes m) { return m.size() == 56 && word(m, 24) == 5 && word(m, 48) == 56001; },
           {"handleMissionReturn", handleMissionReturn, directory}},
    useRow{[](bytes m) { return m.size() == 56 && word(m, 24) == 84 && word(m, 48) == 56003; },
           {"handleMissionReturn", handleMissionReturn, directory}},
    useRow{[](bytes m) { return m.size() == 56 && word(m, 24) == 5; }, {"handleReload", handleReload, zone}},
    useRow{[](bytes m) {
             return m.size() == 48 && oneOf(word(m, 40), {101, 102, 104, 107, 51017});
           },
           {"handleOwnedItemUse", handleOwnedItemUse, zone}},
    useRow{[](bytes m) {
             return m.size() == 48 && oneOf(word(m, 40), {51035, 50000});
           },
           {"handleShopUse", handleShopUse, zone}},
    useRow{[](bytes m) { return m.size() == 48 && word(m, 40) == 56001; },
           {"handleMissionBoothUse", handleMissionBoothUse, zone}},
    useRow{[](bytes m) {
             return m.size() == 48 && oneOf(word(m, 40), {51005, 51059});
           },
           {"handleTerminalUse", handleTerminalUse, zone}},
    useRow{[](bytes) { return true; }, {"handleLootUse", handleLootUse, zone}},
};

// The character action, by the action word at offset 16; other actions are
// ignored.
constexpr std::size_t characterActionLength = 36;
struct actionRow {
  std::uint32_t action;
  worldMessageRoute route;
};
constexpr std::array actionRows{
    actionRow{19, {"handleNanoCast", handleNanoCast, zone}},
    actionRow{108, {"handleNanoCast", handleNanoCast, zone}},
    actionRow{22, {"handleTeamAction", handleTeamAction, zone}},
    actionRow{24, {"handleTeamAction", handleTeamAction, zone}},
    actionRow{25, {"handleTeamAction", handleTeamAction, zone}},
    actionRow{26, {"handleTeamAction", handleTeamAction, zone}},
    actionRow{28, {"handleTeamAction", handleTeamAction, zone}},
    actionRow{127, {"handleTeamAction", handleTeamAction, zone}},
    actionRow{145, {"handleTeamAction", handleTeamAction, zone}},
    actionRow{52, {"handleInventory", handleInventory, zone}},
    actionRow{53, {"handleInventory", handleInventory, zone}},
    actionRow{112, {"handleInventory", handleInventory, zone}},
    actionRow{65, {"handleNanoRemoval", handleNanoRemoval, zone}},
    actionRow{81, {"handleItemCombination", handleItemCombination, zone}},
    actionRow{86, {"handlePosture", handlePosture, zone}},
    actionRow{87, {"handlePosture", handlePosture, zone}},
    actionRow{105, {"handleCharacterInfo", handleCharacterInfo, zone}},
    actionRow{106, {"handleBankClose", handleBankClose, zone}},
    actionRow{109, {"handleReclaim", handleReclaim, zone}},
    actionRow{110, {"handleReclaim", handleReclaim, zone}},
    actionRow{142, {"handleLootClose", handleLootClose, zone}},
    actionRow{152, {"handleResurrection", handleResurrection, zone}},
    actionRow{163, {"handleSneak", handleSneak, zone}},
};

const error& shortCharacterAction() {
  static const error e("short character action message");
  return e;
}

result<std::optional<worldMessageRoute>> subRoute(bytes m) {
  using answer = std::optional<worldMessageRoute>;
  switch (word(m, 0)) {
    case useMessage:
      for (const useRow& row : useRows) {
        if (row.matches(m)) return answer(row.route);
      }
      return answer();
    case characterActionMessage: {
      if (m.size() < characterActionLength) return fail(shortCharacterAction());
      const std::uint32_t action = word(m, 16);
      const auto it = std::ranges::find(actionRows, action, &actionRow::action);
      return it == actionRows.end() ? answer() : answer(it->route);
    }
    default:
      return answer();
  }
}

error dispatchUse(server& z, const std::shared_ptr<worldClient>& c, bytes m) {
  auto route = subRoute(m);
  return *route ? (**route).handler(z, c, m) : error{};
}

error dispatchCharacterAction(server& z, const std::shared_ptr<worldClient>& c, bytes m) {
  auto route = subRoute(m);
  if (!route) return route.error();
  return *route ? (**route).handler(z, c, m) : error{};
}

}  // namespace

result<std::optional<worldMessageRoute>> routeWorldMessage(std::span<const std::uint8_t> message) {
  if (message.size() < 4) return std::optional<worldMessageRoute>();
  const std::uint32_t type = getU32(message, 0);
  const auto it = std::ranges::find(messageRows, type, &messageRow::type);
  if (it == messageRows.end()) return std::optional<worldMessageRoute>();
  if (type == useMessage || type == characterActionMessage) return subRoute(message);
  return std::optional<worldMessageRoute>(it->route);
}

error handleWorldMessage(server& zone, const std::shared_ptr<worldClient>& client,
                         std::span<const std::uint8_t> message) {
  if (message.size() < 4) return {};
  const std::uint32_t type = getU32(message, 0);
  const auto it = std::ranges::find(messageRows, type, &messageRow::type);
  return it == messageRows.end() ? error{} : it->route.handler(zone, client, message);
}

bool runsOnDirectory(std::span<const std::uint8_t> message) {
  auto route = routeWorldMessage(message);
  return route && *route && (**route).place == messagePlace::directory;
}

}  // namespace qv
