#pragma once
// Information terminals: static objects of the world that show a fixed text
// to a later-layout player who uses them from close by. Zone task only.
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace qv {

struct gameContent;

// The text an information template shows: the first argument of its one
// display function. Empty when the template is not an information template.
std::string informationText(const gameContent& content, std::uint32_t templateID);

// A use (checked by `handleTerminalUse`) of the information terminal the
// message names: the use reply, 1 and then the text as feedback when the
// player stands within 5 units on the terminal's playfield, else 2.
error useInformation(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);

}  // namespace qv
