#pragma once
// Mission booths: whether a player may take missions at a booth, and the
// answer to using one. Zone task only.
#include "gamedata/types.hpp"
#include "world/state.hpp"
#include "protocol/identity_types.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

struct boothEligibility {
  std::uint32_t originator = 0;  // the booth's originator type (odd: solo, even: team)
  bool eligible = false;
};

// `missionBoothEligibility`: the booth's originator type and whether the
// client's character may take its missions: standing within 5 m of it (its
// predicted position now), the booth usable and its use requirements met, at
// least 2 free general inventory slots, and a team for an even originator.
// Nothing for a booth of another playfield or while an equipment move or a
// trade is open. Changes nothing.
boothEligibility missionBoothEligibility(const server& zone, const worldClient& client, const MissionBooth& booth);

// The character behind a booth request (offer or acceptance): the client is
// the zone's registered later-layout client, ready and in the world, its
// character alive, and the request names that character. Null otherwise: the
// request is ignored.
character* boothRequester(server& zone, const std::shared_ptr<worldClient>& client,
                          std::span<const std::uint8_t> message);

}  // namespace qv
