#include "world/cross_zone.hpp"

#include "world/world_runtime.hpp"

namespace qv {

error zoneEntityCommand::execute(server& zone) {
  if (!zone.characters.contains(entity)) return characterChangedZone();
  return command ? command->execute(zone) : error{};
}

error sendWorldMessage(worldRuntime& world, std::uint32_t entity, std::shared_ptr<zoneCommand> command) {
  worldMessage message{entity, std::move(command), {}};
  const qv::signal accepted = message.accepted;
  if (world.messages.send(std::move(message))) return closedConnection();
  accepted.wait();
  return {};
}

error deliver(worldRuntime& world, std::uint32_t entity, const std::shared_ptr<zoneCommand>& command) {
  const auto travelling = std::make_shared<zoneEntityCommand>(entity, command);
  for (;;) {
    auto zone = lookupRoute(world, entity, false);
    if (!zone) return zone.error();
    if (!*zone) return {};
    // Not an observation: a delivery wakes a sleeping population.
    error err = sendZoneRequest(**zone, travelling, false);
    if (err == characterChangedZone()) continue;
    return err;
  }
}

}  // namespace qv
