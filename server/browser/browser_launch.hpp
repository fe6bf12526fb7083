#pragma once
// POST "browser-launch": the command line that starts the browser client.
// A browser that plays a character gets that character; one without a
// session becomes a visitor (a new identity cookie and a reserved player id;
// the character itself is made at its first world join); "create=1" opens a
// character creation for a browser that has a stored player.
#include "net/http.hpp"
#include "task/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qv {

struct server;
struct worldCoordinator;
class addressBudget;
class browserSocketCounts;
class rateCeiling;

// Anonymous browsers reserve visitor ids from the budget of new characters
// per address and the networks around it (the one the login port's default
// characters and the creations spend), within the server's ceiling on
// passwordless characters; and no more than this many visitors wait for
// their first join at once.
inline constexpr std::size_t pendingVisitorCap = 10'000;

// The launch handler (the player-limit guard goes in front of it). `budget`
// is the per-address budget of new characters, `passwordless` the server's
// ceiling they spend with the login port's default characters, `sockets`
// the browser sockets open per address; null: none.
httpHandler browserLaunch(server& srv, std::shared_ptr<addressBudget> budget,
                          std::shared_ptr<rateCeiling> passwordless = nullptr,
                          std::shared_ptr<browserSocketCounts> sockets = nullptr);

// The launch's account step, which the handler runs as one account
// operation; apart for its tests.
struct browserLaunchPlan {
  std::string credential;
  std::string address;  // browserRemoteAddress
  bool create = false;
};
struct browserLaunchOutcome {
  std::uint32_t session = 0;
  std::string token;  // a new identity cookie's value, when one was made
};
error runBrowserLaunch(worldCoordinator& coordinator, const browserLaunchPlan& plan, addressBudget* budget,
                       rateCeiling* passwordless, browserLaunchOutcome& out, browserSocketCounts* sockets = nullptr);
// The launch's answer (503) when no visitor may be made now: a full list of
// waiting visitors, no ids left for visitors.
const error& browserLaunchBusy();
// The launch's answer (503) when the address's budget of new characters or
// the server's ceiling is spent; its text says which and about when to try
// again (newCharacterRefusalText).
const error& browserLaunchNewCharactersSpent();
// The launch's answer (503) when the address holds so many browser sockets
// that a new visitor's would be refused.
const error& browserLaunchSocketsFull();

}  // namespace qv
