#pragma once
// Mission offers: the pending offer of a connection, the quest block that
// describes a mission to the client, and the offer message.
#include "missions/accepted_mission.hpp"
#include "protocol/message_types.hpp"
#include "protocol/identity_types.hpp"

#include <cstdint>
#include <vector>

namespace qv {

struct gameContent;

// The offer a connection may accept, held in `missionOffer` of its client.
struct pendingMissionOffer {
  missionOffer offer;
};

// Identity type of a mission in the quest block.
// The request, offer and refusal message (acceptance has a type of its own).
// The seconds an offer shows as its time to run.
inline constexpr std::uint32_t offeredMissionSeconds = 172'800;

// `appendMissionQuest`: appends the quest block of `offer` as mission
// `instance` (owner 0: none) with `seconds` left, byte-exact, unaligned.
void appendMissionQuest(const gameContent& content, std::vector<std::uint8_t>& out, std::uint32_t instance,
                        std::uint32_t owner, std::uint32_t seconds, const missionOffer& offer);

// `missionOfferPacket`: the offer message of one mission for character `id`.
std::vector<std::uint8_t> missionOfferPacket(const gameContent& content, std::uint32_t id, const missionOffer& offer);

}  // namespace qv
