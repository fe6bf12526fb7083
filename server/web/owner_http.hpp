#pragma once
// The one awaiting HTTP adapter of the console's pages (web/page_routes.hpp):
// it reads the body, runs the page where it belongs and copies the page's
// answer to the real response. A page about a live player or an item runs
// inside the task that owns it, reached along the owner road
// (world/owner_road.hpp); a plain page on the request side's blocking pool; a
// password page around the password hasher's queue.
#include "assets/embedded_fs.hpp"
#include "net/http.hpp"
#include "web/page.hpp"
#include "web/page_routes.hpp"

#include <optional>
#include <vector>

namespace qv {

struct server;
struct webFront;

// The page's view of a request whose body is read (`bodyError` why not).
pageRequest pageOf(const httpRequest& req, error bodyError = {});

// Copies a page's answer to the real one: each header name's values replace
// that name's, the status when one was set, then the body (or the
// representation, served under the conditional and range rules).
void sendPage(pageResponse& page, const httpRequest& req, httpResponse& res);

// How many times a request follows a subject that keeps changing owner
// before it gives up with 500 and one log line.
inline constexpr int maxOwnerRequestAttempts = 100;

// The owner adapter: reads the body (at most maxRequestBody), asks `route`
// for the owner and the handler, and runs the handler in the owner's task:
// 404 when nobody owns the key, 500 with the error when the owner failed or
// the world has stopped. Before the simulation starts, the handler runs at
// once on the request side against the whole world.
httpHandler ownerHTTP(server& srv, ownerRouter route);

// The adapter of the console's player routes: the {character} path value
// (400 "Invalid player" unless an unsigned 32-bit number) is the owner key.
// GETs of players observe the zone without waking its NPC population;
// anything else wakes it.
httpHandler playerHTTP(server& srv, playerHandler handle);

// The request handler of any page; an asset page is a file of `assets`.
httpHandler pageHTTP(server& srv, page p, const embeddedFS& assets = {});

// Puts the pages in the front's routes (by pattern) and, when given, the
// sign-in page as its login page.
void installPages(server& srv, webFront& front, std::vector<pageRoute> pages, std::optional<page> login);

}  // namespace qv
