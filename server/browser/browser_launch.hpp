#pragma once
// POST "browser-launch": the command line that starts the browser client.
// A browser that plays a character gets that character; one without a
// session becomes a visitor (a new identity cookie and a reserved player id;
// the character itself is made at its first world join); "create=1" opens a
// character creation for a browser that has a stored player.
#include "net/http.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qv {

struct server;
class addressBudget;

// Anonymous browsers may reserve visitor ids at this pace per address (the
// budget of the login port's default characters) ...
inline constexpr std::uint32_t visitorLaunchBurst = 10;
inline constexpr std::chrono::seconds visitorLaunchRefill{10};
// ... and no more than this many visitors wait for their first join at once.
inline constexpr std::size_t pendingVisitorCap = 10'000;

// The launch handler (the player-limit guard goes in front of it). `budget`
// is the per-address budget of new visitor ids; null: none.
httpHandler browserLaunch(server& srv, std::shared_ptr<addressBudget> budget);

}  // namespace qv
