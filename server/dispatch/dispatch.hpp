#pragma once
// The one entry of a game message into game logic: a table from the message
// type to its handler and to where it runs, with two sub-tables, one for the
// use message (chosen by length and body words) and one for the character
// action (chosen by the action number). Each row also names what the
// sender's client must be (ready, alive, of the later layout), checked once
// before the handler runs. A new handler is one row.
#include "task/error.hpp"
#include "world/acting_player.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace qv {

// Every handler has this shape: the zone, the client whose message it is,
// the message from its message header on.
using worldMessageHandler = error (*)(server& zone, const std::shared_ptr<worldClient>& client,
                                      std::span<const std::uint8_t> message);

// Where a message runs: on the zone that holds the character, or, inside a
// world runtime, on the world directory (the mission retirements, which
// span zones).
enum class messagePlace { zone, directory };

// A check of a message's form whose error ends the connection.
using worldMessageCheck = error (*)(std::span<const std::uint8_t> message);

struct worldMessageRoute {
  std::string_view name;  // the handler's name
  worldMessageHandler handler;
  messagePlace place;
  requiredState needs;  // what the sender's client must be before the handler runs
  // Run before `needs` where the handler's own rules put the form first (the
  // team action's length), so a malformed message ends the connection
  // whatever the client's state; none for the other rows.
  worldMessageCheck form = nullptr;
};

// The route of a message: none for a message no row names (it is ignored);
// "short character action message" for a character action under 36 bytes.
result<std::optional<worldMessageRoute>> routeWorldMessage(std::span<const std::uint8_t> message);

// Runs the row's form check, then the message's handler when the client meets
// its row's needs, and returns their error; an ignored message returns none.
// Runs on the zone task.
error handleWorldMessage(server& zone, const std::shared_ptr<worldClient>& client,
                         std::span<const std::uint8_t> message);

// Whether the message runs on the world directory.
bool runsOnDirectory(std::span<const std::uint8_t> message);

}  // namespace qv
