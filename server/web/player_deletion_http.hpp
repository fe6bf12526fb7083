#pragma once
// The console's deletion of a player for good (behind the administrator gate).
#include "net/http.hpp"

namespace qv {

struct server;

// "POST /admin/players/{character}/delete": 404 "404 page not found" for an
// id that is no player's (not a number, 0, 1,000,000 or more) and for a
// player that does not exist; 503 without a running world; 500 with the
// error's text when the deletion failed; otherwise 303 to the player list, whose
// "deleted" query value names the deleted id.
httpHandler deletePlayerHTTP(server& srv);

}  // namespace qv
