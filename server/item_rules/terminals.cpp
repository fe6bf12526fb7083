// The use of a world terminal or object (kinds 51005 and 51059): each kind
// of terminal has its one named branch, tried in order.
#include "gamedata/load.hpp"
#include "item_rules/bank.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/insurance.hpp"
#include "item_rules/item_uses.hpp"
#include "item_rules/use_message.hpp"
#include "session/information.hpp"
#include "session/world_items.hpp"
#include "world/acting_player.hpp"
#include "protocol/identity_types.hpp"

namespace qv {

error handleTerminalUse(server& zone, const std::shared_ptr<worldClient>& client,
                        std::span<const std::uint8_t> message) {
  const gameContent& content = gameTables(zone);
  const std::uint32_t kind = useKind(message);
  const std::uint32_t target = useTarget(message);
  const bool staticObject = kind == plainItemIdentity;

  // Banks and clinics check the use themselves.
  if (staticObject && content.Banks.contains(target)) return handleBankUse(zone, client, message);
  if (staticObject && content.Clinics.contains(target)) return handleStationaryClinicUse(zone, client, message);

  const auto c = actingPlayer(zone, client);
  if (!c || !useWordsHold(*client, message, false)) return {};
  if (!takeUseSequence(*client, message)) return {};

  if (staticObject) {
    if (auto item = zone.worldItems.find(target); item != zone.worldItems.end())
      return useWorldItem(zone, client, message, item->second);
    if (content.InformationTerminals.contains(target)) return useInformation(zone, client, message);
  }
  // Scanners, reclaim terminals, the teleporter, and unknown terminals.
  return useInsuranceTerminal(zone, client, *c, message);
}

}  // namespace qv
