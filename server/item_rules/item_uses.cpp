#include "item_rules/item_uses.hpp"

#include "item_rules/use_message.hpp"

namespace qv {

namespace {

error refuseUnbuiltUse(server& zone, worldClient& client, useMessageBytes message) {
  return sendUseReply(zone, client, message, false);
}

}  // namespace

error useSnakeJab(server& zone, const std::shared_ptr<worldClient>& client, const ownedItem&,
                  useMessageBytes message) {
  // stand-in: replaced by the snake jab of weapon specials
  return refuseUnbuiltUse(zone, *client, message);
}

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

std::optional<std::uint32_t> tokenUpload(const gameContent&, const ownedItem&) {
  // stand-in: replaced by token uploads
  return std::nullopt;
}

error uploadToken(server& zone, const std::shared_ptr<worldClient>& client, std::size_t, useMessageBytes message,
                  std::uint32_t) {
  // stand-in: replaced by token uploads
  return refuseUnbuiltUse(zone, *client, message);
}

std::optional<std::array<std::uint32_t, 3>> mapUpload(const gameContent&, const ownedItem&) {
  // stand-in: replaced by map uploads
  return std::nullopt;
}

error uploadMap(server& zone, const std::shared_ptr<worldClient>& client, std::size_t, useMessageBytes message,
                const std::array<std::uint32_t, 3>&) {
  // stand-in: replaced by map uploads
  return refuseUnbuiltUse(zone, *client, message);
}

std::optional<kitEffect> resourceKit(const gameContent&, const ownedItem&) {
  // stand-in: replaced by resource kits
  return std::nullopt;
}

error useResourceKit(server& zone, const std::shared_ptr<worldClient>& client, std::size_t, useMessageBytes message,
                     const kitEffect&) {
  // stand-in: replaced by resource kits
  return refuseUnbuiltUse(zone, *client, message);
}

error handleStationaryClinicUse(server& zone, const std::shared_ptr<worldClient>& client, useMessageBytes message) {
  // stand-in: replaced by the stationary clinic
  return refuseUnbuiltUse(zone, *client, message);
}


}  // namespace qv
