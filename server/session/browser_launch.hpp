#pragma once
// The browser gateway's launches as the world port sees them: the character
// a pending launch waits for, and the launch's completion, which makes and
// stores the visitor's character at its first world join.
#include "task/error.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

class browserVisitorList;
struct character;
struct worldClient;
struct worldCoordinator;

// The character of the launch pending for a browser credential; 0 when none.
std::uint32_t pendingLaunch(browserVisitorList& visitors, const std::string& credential);

// Completes the pending launch of `player`: the character made, or none when
// the credential no longer reserves that id (another connection completed
// it, or it expired). A ban of the id or the client's address fails with
// "Game access is banned."; a storage failure leaves the pending entry.
// Runs as a world operation.
result<std::shared_ptr<character>> completeBrowserLaunch(worldCoordinator& coordinator, std::uint32_t player,
                                                         const worldClient& client);

// Names and stores a new visitor: its starting equipment, a random visitor
// name not yet taken, its characters, players and item rows and the
// players row's last address (the host of `address`), in one transaction.
error saveVisitor(worldCoordinator& coordinator, character& visitor, std::string_view address);

}  // namespace qv
