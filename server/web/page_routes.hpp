#pragma once
// The console's pages as plain functions, free of Asio: what each runs and
// where. The awaiting adapter (web/owner_http.*) turns each into a request
// handler: it reads the body, runs the page where it belongs (the blocking
// pool of the request side; the task that owns the page's subject; around the
// password hasher's queue) and sends the page's answer.
#include "database/password_hasher.hpp"
#include "web/page.hpp"
#include "world/owner_road.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv {

struct server;

// A page that runs on the request side's blocking pool (it may read the
// database and wait on the world).
using pageHandler = std::function<void(server&, const pageRequest&, pageResponse&)>;

// A handler that runs on the owner's task: the owner's state (the zone that
// holds the subject; for nobody a temporary zone inside a world operation;
// before the simulation starts the whole world), the answer, the request
// with its body already read, and where the road found the owner.
// characterChangedZone() says the subject is no longer there (the road looks
// it up again); any other error answers 500 with it.
using ownerHandler = std::function<error(server&, pageResponse&, const pageRequest&, const ownerPlace&)>;

// What a request asks of its owner; no handler when the request was answered
// at once (a refusal of its path or form).
struct ownerRequest {
  ownerKey key;
  ownerHandler run = {};
  // Runs without waking a sleeping NPC population (a GET of a player).
  bool observe = false;
  // Blocking reads the handler needs (the database), run on the request side
  // before the owner is asked, so that the owner's task never waits on them.
  std::function<void()> prepare = {};
  // The answer when no owner holds the subject; none: 404 "404 page not found".
  std::function<void(pageResponse&)> missing = {};
};
using ownerRouter = std::function<ownerRequest(server&, const pageRequest&, pageResponse& refusal)>;

// A console handler about a live player, in the zone that holds it.
using playerHandler = std::function<void(server&, pageResponse&, const pageRequest&)>;

// What a page about one live player ({character}) asks of its owner: the
// zone that holds the player runs `run` after `prepare` has made the page's
// reads on the request side. A wildcard that is not an unsigned 32-bit
// number is refused at once (400 "Invalid player"); a GET observes.
ownerRequest playerRequest(const pageRequest& req, pageResponse& refusal, playerHandler run,
                           std::function<void()> prepare = {});

// What a password page asks of the password hasher between its two halves:
// the derivation of `password` with `salt`, then `then` with the key. A full
// queue answers 503 with `busyText`; any other failure 500.
struct passwordStep {
  std::string password = {};
  std::vector<std::uint8_t> salt = {};
  std::string busyText = {};
  std::function<void(server&, const pageRequest&, pageResponse&, const passwordKey&)> then = {};
};
// A password page's first half: answers at once, or asks for a derivation.
using passwordHandler = std::function<std::optional<passwordStep>(server&, const pageRequest&, pageResponse&)>;

// How a route's page runs. `bodyLimit`: the most body bytes the page reads
// (0: none); a larger body leaves `bodyError` set for the page to answer.
struct plainPage {
  pageHandler run = {};
  std::size_t bodyLimit = 0;
};
struct ownerPage {
  ownerRouter route = {};
};
struct playerPage {
  playerHandler run = {};
};
struct passwordPage {
  passwordHandler run = {};
  std::size_t bodyLimit = 0;
};
// A file of the front's embedded assets, served as it is.
struct assetPage {
  std::string name = {};
};
using page = std::variant<plainPage, ownerPage, playerPage, passwordPage, assetPage>;

// A page and its route pattern ("GET /admin/sql").
struct pageRoute {
  std::string pattern = {};
  page run = {};
};

}  // namespace qv
