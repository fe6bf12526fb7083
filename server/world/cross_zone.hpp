#pragma once
// Cross-zone entity messages: a zone command for a character that lives in
// another zone, or in a zone the sender does not know. The world directory
// queues the messages of each entity first in first out and a delivery task
// carries the front one to whichever zone holds the entity at that moment,
// following it when it moves on the way. The sender waits only until its
// message is queued; failures are logged by the directory.
#include "task/error.hpp"
#include "task/signal.hpp"
#include "world/zone_runtime.hpp"

#include <cstdint>
#include <memory>

namespace qv {

class worldRuntime;

// What travels on the runtime's `messages`.
struct worldMessage {
  std::uint32_t entity = 0;              // the character (player or NPC) it is for
  std::shared_ptr<zoneCommand> command;  // run in the entity's zone
  qv::signal accepted;                   // closed by the directory once queued
};

// What a delivery task reports to the directory.
struct worldDelivery {
  std::uint32_t entity = 0;
  error err;
};

// The command as it travels to the zone: it runs only where the entity is.
class zoneEntityCommand final : public zoneCommand {
 public:
  zoneEntityCommand(std::uint32_t e, std::shared_ptr<zoneCommand> c) : entity(e), command(std::move(c)) {}
  // The command's result, or "character changed zone before admission" when
  // the zone does not hold the entity.
  error execute(server& zone) override;
  const std::uint32_t entity;
  const std::shared_ptr<zoneCommand> command;
};

// Queues `command` for the entity's zone and waits until the directory has
// queued it; the closed-connection error once the directory has stopped.
error sendWorldMessage(worldRuntime& world, std::uint32_t entity, std::shared_ptr<zoneCommand> command);

// Carries one command to the zone that holds the entity, looking it up again
// whenever the zone answers that the entity has left. No route: dropped, no
// error. Runs on a delivery task.
error deliver(worldRuntime& world, std::uint32_t entity, const std::shared_ptr<zoneCommand>& command);

}  // namespace qv
