#pragma once
// The packets a zone step collects for its clients and sends together at its
// end (`sendCombatUpdates`), so that one packet meant for many later-layout
// clients is translated once. Zone task only.
#include "world/state.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace qv {

using sharedPacket = std::shared_ptr<const std::vector<std::uint8_t>>;

struct combatOutbox {
  struct queued {
    std::shared_ptr<worldClient> client;
    std::vector<sharedPacket> packets;  // in the order they were queued
  };
  std::vector<queued> clients;  // in the order each first had a packet queued
  std::map<const worldClient*, std::size_t> index;
};

// Appends `packet` to what the client will be sent.
void queuePacket(combatOutbox& outbox, const std::shared_ptr<worldClient>& client, sharedPacket packet);

// Sends each client its queued packets in their order and empties the
// outbox. For later-layout clients each packet is translated once per call,
// and the translation is shared by every such client it was queued for. A
// client whose send fails loses `ready`, is disconnected and is sent nothing
// more.
void sendCombatUpdates(server& zone, combatOutbox& outbox);

}  // namespace qv
