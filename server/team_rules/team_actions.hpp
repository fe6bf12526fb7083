#pragma once
// The character actions of teams (invitations, joining, leaving, kicking,
// the leader and the loot order). Zone task only.
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

// A team action is exactly this long, from the message type on.
inline constexpr std::size_t teamActionLength = 36;

// An invitation waiting on the invitee's client for its answer (the owner of
// `worldClient::teamInvitation`; ended by `endTeamInvitation`).
struct pendingTeamInvitation {
  // The inviter's connection as it was when inviting: an answer after the
  // inviter reconnected finds another client registered and is refused.
  std::weak_ptr<worldClient> inviter;
  std::uint32_t inviterID = 0;
  std::uint32_t team = 0;  // the inviter's team then; 0 when it had none
};

// Character actions 22, 24, 25, 26, 28, 127 and 145. An error only for a
// message that is not 36 bytes long ("invalid team action length") and for a
// team change that could not be stored; anything else that does not fit is
// ignored. What it queues for this zone's clients is sent on every way out.
error handleTeamAction(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);

// "invalid team action length" unless the message is exactly 36 bytes long;
// the dispatch runs it before it looks at the client's state.
error checkTeamActionLength(std::span<const std::uint8_t> message);

// Whether any member of the character's team (or the character alone,
// without a team) is in combat: members of this zone by the zone's fights,
// members elsewhere by the combat flag of their world presence; an offline
// member is not.
bool teamInCombat(const server& zone, const character& c);

// Ends the client's pending team invitation without a word.
void endTeamInvitation(worldClient& client);

}  // namespace qv
