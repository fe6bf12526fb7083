#pragma once
// The browser gateway's launches as the world port sees them: the character
// a pending launch waits for, and the launch's completion.
#include "task/error.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qv {

class browserVisitorList;
struct character;
struct worldClient;
struct worldCoordinator;

// The character of the launch pending for a browser credential; 0 when none.
std::uint32_t pendingLaunch(browserVisitorList& visitors, const std::string& credential);

// Completes the pending launch of `player`: the character made, or none.
// Runs as a world operation.
result<std::shared_ptr<character>> completeBrowserLaunch(worldCoordinator& coordinator, std::uint32_t player,
                                                         const worldClient& client);

}  // namespace qv
