#pragma once
// The packets a zone step collects for its clients and sends together at its
// end (`sendCombatUpdates`), so that one packet meant for many later-layout
// clients is translated once. Zone task only.
#include "protocol/message_packet.hpp"
#include "world/output.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

struct combatOutbox {
  struct queued {
    std::shared_ptr<worldClient> client;
    std::vector<sharedPacket> packets;  // in the order they were queued
  };
  std::vector<queued> clients;  // in the order each first had a packet queued
  std::unordered_map<const worldClient*, std::size_t> index;
  // By viewer slot of the zone's index: the client's entry in `clients` plus
  // one, or 0 (a fan-out to a character's viewers finds them without `index`).
  std::vector<std::uint32_t> bySlot;
};

// Appends `packet` to what the client will be sent.
void queuePacket(combatOutbox& outbox, const std::shared_ptr<worldClient>& client, sharedPacket packet);

// Appends `messages`, in their order, to every ready client of the zone whose
// character stands in `first`'s playfield and that knows both characters.
void queueCombat(server& zone, combatOutbox& outbox, const character& first, const character& second,
                 gameMessages messages);

// The attack messages of the fights the client sees; with `newlySeen`, only
// those whose attacker or target is in it.
gameMessages combatInterest(const server& zone, const worldClient& client,
                            const std::set<std::uint32_t>* newlySeen = nullptr);

// Sends each client its queued packets in their order and empties the
// outbox. For later-layout clients each packet is translated once per call,
// and the translation is shared by every such client it was queued for. A
// client whose send fails loses `ready`, is disconnected and is sent nothing
// more; the failure is logged once as "<step>: <error>".
void sendCombatUpdates(server& zone, combatOutbox& outbox, std::string_view step = "Combat");

// The end of a handler that answered `client` first: the others' packets go
// as `sendCombatUpdates` sends them, then, unless its answer failed
// (`answered`, which is then the result), the client's own queued packets in
// their order through `send`; the first failure of those is the result.
error sendCombatUpdatesAfterAnswer(server& zone, combatOutbox& outbox, const std::shared_ptr<worldClient>& client,
                                   const error& answered, wallTime now);

}  // namespace qv
