// The end of a client's open interactions: each reason ends exactly the
// interactions it has always ended, and leaves the others open.
#include "session/interactions.hpp"

#include "item_rules/bank.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/player_trade.hpp"
#include "item_rules/shops.hpp"
#include "support/test_zone.hpp"
#include "team_rules/team_actions.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Which interactions a client still has open.
struct openInteractions {
  // The order matters, because the case table and the snapshot after the call fill these fields by
  // position. A new field has to go in the same place in both.
  bool loot, shop, bank, backpacks, reclaim, trade, partnerTrade, invitation;
  bool operator==(const openInteractions&) const = default;
};

// Lets a failed comparison print the interactions by name instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const openInteractions& o) {
  return out << "loot " << o.loot << ", shop " << o.shop << ", bank " << o.bank << ", backpacks " << o.backpacks
             << ", reclaim " << o.reclaim << ", trade " << o.trade << ", partner's trade " << o.partnerTrade
             << ", team invitation " << o.invitation;
}

TEST(EndInteractions, EachReasonEndsItsOwnInteractionsOnly) {
  struct reasonCase {
    const char* name;
    interactionEnd why;
    // The interactions that must still be open after the call, true meaning open.
    openInteractions left;
  };
  const std::vector<reasonCase> cases = {
      {"joined", interactionEnd::joined, {false, false, false, true, true, true, true, true}},
      {"left", interactionEnd::left, {true, true, true, true, true, false, false, true}},
      {"died", interactionEnd::died, {true, true, false, false, false, false, false, true}},
      {"deleted", interactionEnd::deleted, {true, true, true, true, true, false, false, true}},
      {"the inviter deleted", interactionEnd::inviterDeleted, {true, true, true, true, true, true, true, false}},
      {"retired from a shop", interactionEnd::retiredFromShop, {true, false, true, true, true, true, true, true}},
      {"retired from a trade", interactionEnd::retiredFromTrade, {true, true, true, true, true, false, false, true}},
  };
  for (const reasonCase& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets a new zone, since the call ends interactions that the next case needs open.
    testing::testZone z;
    z.addCharacter(7, 950);
    z.addCharacter(8, 950);
    worldClient& client = z.connect(7);
    worldClient& partner = z.connect(8);
    // From here on every kind of interaction is opened, so a false in the result can only come
    // from the call under test.
    client.lootCorpse = 1'000'001;
    client.shop = box<shopTrade>::of(shopTrade{.machine = 3, .items = {}, .stock = {}, .purchases = {}});
    client.bank = box<bankSession>::of(bankSession{.playfield = 950, .position = {}});
    client.backpacks[1] = std::make_shared<openContainer>(openContainer{.id = 501, .open = true});
    client.reclaimItems = std::vector<std::uint32_t>{601};
    // Both clients share one trade object. Ending it for one must also release the partner, so the
    // two trade columns change together in the table.
    auto trade = std::make_shared<playerTrade>();
    trade->clients = {z.zone->clients.at(7), z.zone->clients.at(8)};
    trade->ids = {7, 8};
    client.trade = trade;
    partner.trade = trade;
    client.teamInvitation = box<pendingTeamInvitation>::of(pendingTeamInvitation{{}, 8, 0});

    // Only the first client is passed in. The partner has to be reached through the trade.
    endInteractions(*z.zone, client, k.why);

    // Each kind has its own sign of being open: a non-zero corpse id, a filled box, a non-empty
    // map, an optional with a value or a set pointer. The partner's trade is read from the other
    // client.
    const openInteractions now{client.lootCorpse != 0,          static_cast<bool>(client.shop),
                               static_cast<bool>(client.bank),  !client.backpacks.empty(),
                               client.reclaimItems.has_value(), client.trade != nullptr,
                               partner.trade != nullptr,        static_cast<bool>(client.teamInvitation)};
    EXPECT_EQ(now, k.left);
  }
}

}  // namespace
}  // namespace qv
