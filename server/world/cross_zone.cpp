#include "world/cross_zone.hpp"

#include "world/owner_road.hpp"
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
  // The road sends it only to the zone that holds the entity; the command
  // checks again where it runs. Not an observation: a delivery wakes a
  // sleeping population.
  const auto travelling = std::make_shared<zoneEntityCommand>(entity, command);
  ownerAsk ask{.command = [travelling](const ownerPlace&) -> std::shared_ptr<zoneCommand> { return travelling; }};
  const ownerAnswer delivered = reachOwner(world, ownerKey::character(entity), std::move(ask));
  if (delivered.err == noOwner()) return {};
  return delivered.err;
}

}  // namespace qv
