#pragma once
// Who sees whom: the players and NPCs each client is shown, with the
// messages that show and remove them. Zone task only.
#include "protocol/message_packet.hpp"
#include "protocol/packed_messages.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace qv {

// Brings every client's set of shown players up to date (shown within 180
// units, kept until beyond 200) and sends the messages. The 250 ms step.
void refreshPlayerInterest(server& zone, wallTime now);

// Enters `shown` into the client's players and appends the messages that
// show it as it stands at `now`.
void playerSnapshot(server& zone, worldClient& client, const character& shown, wallTime now, packedMessages& out);

// Removing a player from a client's view (`forgetPlayer`) is with the sending
// rules (world/output.hpp), whose broadcast of a removal forgets the player too.

// Brings the client's set of shown NPCs up to date and returns the messages.
gameMessages updateNPCInterest(server& zone, worldClient& client, wallTime now);

// `updateNPCInterest` for each client in turn, answering each one's messages.
// A client that was in the last such refresh and has since neither moved nor
// had its shown NPCs changed elsewhere is judged only on the NPCs that moved,
// came, went or changed since; the answer is the same.
std::vector<gameMessages> updateNPCInterests(server& zone, const std::vector<std::shared_ptr<worldClient>>& clients,
                                             wallTime now);
// The same against a memory of the caller's (made on first use): a pass that
// always judges the same share of the clients keeps its own, so that each of
// them is compared with what it was judged against last.
std::vector<gameMessages> updateNPCInterests(server& zone, const std::vector<std::shared_ptr<worldClient>>& clients,
                                             wallTime now, std::shared_ptr<npcInterestMemory>& memoryOf);

}  // namespace qv
