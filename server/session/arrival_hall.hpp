#pragma once
// The arrival hall (playfield 4604), where new characters begin with side 0:
// walking into one of its three exits or asking one of its three side NPCs
// to depart gives the character that side, its starting items and its
// training ground's starting position, and sends it there.
#include "task/error.hpp"
#include "world/state.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qv {

inline constexpr std::uint32_t arrivalHallPlayfield = 4604;

// The hall's exits; the index is the side.
inline constexpr std::array<vec3, 3> arrivalHallExits{{
    {182.74585f, 1.3142736f, 157.6853f},
    {192.28783f, 1.3145673f, 157.6162f},
    {172.67474f, 1.3137777f, 157.44034f},
}};

// The first exit within squared distance 4 (three dimensions) of `at`.
std::optional<std::uint16_t> arrivalHallExit(const vec3& at);

// Moves the client's character out of the hall to `side` when it stands in
// that side's exit (npc 0) or near that side's NPC `npc`. Nothing happens
// (empty text) unless all of that holds; a refusal is a text for the
// player; failures of the move are errors.
result<std::string> leaveArrivalHall(server& zone, const std::shared_ptr<worldClient>& client, std::uint32_t npc,
                                     std::uint16_t side);

}  // namespace qv
