/*
 * Turns one reason into the matching end calls of the loot, shop, bank, trade, reclaim, backpack
 * and team code, holding no state itself.
 */
#include "session/interactions.hpp"

#include "item_rules/corpse_loot.hpp"
#include "item_rules/player_trade.hpp"
#include "item_rules/reclaim.hpp"
#include "item_rules/sessions.hpp"
#include "team_rules/team_actions.hpp"

namespace qv {

void endInteractions(server& zone, worldClient& client, interactionEnd why) {
  switch (why) {
    case interactionEnd::joined:
      closeLootWindow(client);
      endShopSession(client);
      endBankSession(client);
      return;
    // No call here ends the loot window or the shop, unlike on a join.
    case interactionEnd::died:
      endPlayerTrade(zone, client, why);
      closeReclaimWindow(client);
      endBankSession(client);
      closeBackpacks(client);
      return;
    case interactionEnd::retiredFromShop:
      endShopSession(client);
      return;
    // These share one call; passing `why` on lets `endPlayerTrade` tell a cancelled trade from a
    // cut one.
    case interactionEnd::left:
    case interactionEnd::deleted:
    case interactionEnd::retiredFromTrade:
      endPlayerTrade(zone, client, why);
      return;
    case interactionEnd::inviterDeleted:
      endTeamInvitation(client);
      return;
  }
}

}  // namespace qv
