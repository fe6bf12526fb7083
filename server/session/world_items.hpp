#pragma once
// The fixed scene of a playfield that a later-layout client is shown: doors,
// world items and shop machines. None of them is built yet, so the body does
// the least its contract asks; the world item rules replace it.
#include "protocol/message_packet.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

struct itemStore;
struct acceptedMission;

// Stages the mission's objective item into the store for a character that
// enters the mission's world; nothing when the mission already has one.
error stageMissionObjective(server& zone, itemStore& store, const acceptedMission& mission);

// The world scene messages for the character's playfield: none yet.
result<gameMessages> worldScenePackets(server& zone, const character& c);

// An item move whose source page is 51005: takes an item lying in the world.
error takeWorldItem(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);

}  // namespace qv
