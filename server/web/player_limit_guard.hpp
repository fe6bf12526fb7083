#pragma once
// The browser gateway's side of the player limit: a browser whose character
// could not enter the world now is refused before it loads the client, a
// launch or a game socket, instead of failing at the join.
#include "net/http.hpp"
#include "web/browser_identity.hpp"
#include "task/error.hpp"
#include "world/world_services.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

// The guard of the gateway's routes (`rejectFull`): 503 "Server full. Please
// try again later." with "Cache-Control: no-store" when the world is full and
// the browser's character is not already in it, 500 with the error when the
// credential cannot be looked up; otherwise `inner` serves. Without a limit,
// or while a new character still fits, the credential is never read.
// `refused`, when given, runs after that plain refusal is written and may
// put a body of its own in its place (the status stays 503).
httpHandler playerLimitCheck(std::shared_ptr<const worldServices> services, httpHandler inner,
                             httpHandler refused = nullptr);

}  // namespace qv
