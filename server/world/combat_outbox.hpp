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
#include <vector>

namespace qv {

struct combatOutbox {
  // What was queued, in the order it was queued: packets for one client, or
  // (a message about a character) for its viewers in the zone's index, one
  // set of slots for all of them instead of an entry per viewer.
  struct entry {
    std::shared_ptr<worldClient> client;  // null: the slots in `words`
    std::uint32_t from = 0, to = 0;       // its packets in `packets`
    std::uint32_t wordsFrom = 0, wordsTo = 0;
  };
  std::vector<entry> entries;
  std::vector<sharedPacket> packets;
  std::vector<std::uint64_t> words;
  // By slot: the client the bits of that slot stand for. A slot taken over
  // by another client while the outbox fills gives its earlier bits back as
  // entries of their own, so each bit names the client it was queued for.
  std::vector<std::shared_ptr<worldClient>> slotClients;

  bool empty() const { return entries.empty(); }
};

// Appends `packet` to what the client will be sent.
void queuePacket(combatOutbox& outbox, const std::shared_ptr<worldClient>& client, sharedPacket packet);

// The packets queued for the client, in their order; `takeQueued` also
// removes them from the outbox.
std::vector<sharedPacket> queuedFor(const combatOutbox& outbox, const worldClient& client);
std::vector<sharedPacket> takeQueued(combatOutbox& outbox, const worldClient& client);

// Appends what `from` holds to `to`, in its order, and empties `from`.
void queueOutbox(combatOutbox& to, combatOutbox&& from);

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
