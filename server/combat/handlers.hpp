#pragma once
// The world messages of fights, targets, skills and nano programs.
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

// Starts or stops an attack (messages 0x28494070, 0x4A41203E, 0x76793F0D).
error handleCombat(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);
// Selects the client's target.
error handleTargetSelection(server& zone, const std::shared_ptr<worldClient>& client,
                            std::span<const std::uint8_t> message);
// Trains skills with improvement points.
error handleSkillTraining(server& zone, const std::shared_ptr<worldClient>& client,
                          std::span<const std::uint8_t> message);
// Uses a weapon special.
error handleWeaponSpecial(server& zone, const std::shared_ptr<worldClient>& client,
                          std::span<const std::uint8_t> message);
// Reloads the wielded weapon (the use message of 56 bytes).
error handleReload(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);
// Casts or aborts a nano program (character actions 19 and 108).
error handleNanoCast(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);
// Ends a running nano program (character action 65).
error handleNanoRemoval(server& zone, const std::shared_ptr<worldClient>& client,
                        std::span<const std::uint8_t> message);

}  // namespace qv
