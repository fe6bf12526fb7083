#include "item_rules/item_uses.hpp"

#include "item_rules/use_message.hpp"

namespace qv {

namespace {

error refuseUnbuiltUse(server& zone, worldClient& client, useMessageBytes message) {
  return sendUseReply(zone, client, message, false);
}

}  // namespace


error useEngineerShell(server& zone, const std::shared_ptr<worldClient>& client, std::size_t,
                       useMessageBytes message) {
  // stand-in: replaced by the engineer automaton of pets
  return refuseUnbuiltUse(zone, *client, message);
}

error learnNano(server& zone, const std::shared_ptr<worldClient>& client, std::size_t, useMessageBytes message) {
  // stand-in: replaced by nano crystals
  return refuseUnbuiltUse(zone, *client, message);
}

std::uint32_t nanoCrystalProgram(const gameContent&, std::uint32_t) {
  // stand-in: replaced by nano crystals
  return 0;
}









}  // namespace qv
