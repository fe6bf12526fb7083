#pragma once
// The handlers of the console's pages, one file each; console_routes.cpp puts
// them in the route table. Each reads the server's handles at request time.
#include "console/console_auth.hpp"
#include "net/http.hpp"
#include "web/owner_http.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

struct server;
struct character;

// "/admin/login" (GET, HEAD, POST): the sign-in page, and the set-up of the
// first administrator while there is none.
httpHandler adminLoginPage(server& srv, std::shared_ptr<setupTokenBox> setup);
// Writes the sign-in or set-up page with the given status.
void writeAdminLoginPage(httpResponse& res, std::string_view baseURL, bool setup, std::string_view username,
                         std::string_view errorText, int status, bool askSetupToken);

// POST "/admin/logout".
httpHandler adminLogout(server& srv);
// GET "/admin/admins".
httpHandler adminAccountsPage(server& srv);
// GET and POST "/admin/admins/new".
httpHandler createAdminPage(server& srv);
// GET and POST "/admin/admins/{admin}".
httpHandler changeAdminPasswordPage(server& srv);
// GET and POST "/admin/sql".
httpHandler sqlPage(server& srv);
// GET and POST "/admin/players/{character}/password".
httpHandler changePlayerPasswordPage(server& srv);
// GET "/admin/players/{character}": runs in the zone that holds the player.
httpHandler userPage(server& srv);
// The page itself, on the zone task that holds the player, into the zone's buffered answer.
// The player a player route names, as the zone holds it; null once it has
// answered 400 (not a player id) or 404 (no such player here).
std::shared_ptr<character> consolePlayer(server& zone, const httpRequest& req, zoneHTTPResponse& res);

void writeUserPage(server& zone, zoneHTTPResponse& res, const httpRequest& req);
// POST "/admin/players/{character}": saves the character editor, in the
// zone that holds the player.
httpHandler userEdit(server& srv);
// The save itself, on the zone task that holds the player.
void writeUserEdit(server& zone, zoneHTTPResponse& res, const httpRequest& req);
// GET and POST "/admin/players/{character}/teleport", in the zone that holds
// the player.
httpHandler teleportPage(server& srv);
httpHandler teleportPlayer(server& srv);
// GET "/admin/items": every item instance with its owner and place.
httpHandler itemsPage(server& srv);
// GET "/admin/items/{item}": one item, its assignment and property forms.
httpHandler itemPage(server& srv);
// POST "/admin/items": a new unassigned item of the posted `template`.
httpHandler createItem(server& srv);
// POST "/admin/items/{item}": the property edit or, with action=assign, the
// assignment, each in the task that holds the item or the player.
httpHandler editItem(server& srv);
// The creation itself: an unassigned item of the template with a new id,
// stored through the database writer (or, before the simulation starts, the
// server's own item store). invalidItemTemplate() for a template that does
// not exist or has no quality.
result<std::uint32_t> createUnassignedItem(server& srv, std::uint32_t templateID);
// "Invalid item template" (compare with `is`).
const error& invalidItemTemplate();
// GET "/admin/item-icons/{icon}".
httpHandler itemIconPage(server& srv);

// POST "/admin/players/{character}/kick", "/ban", "/unban" and "/ban-ip".
enum class moderationAction { kick, ban, unban, banIP };
httpHandler moderatePlayer(server& srv, moderationAction action);
// GET "/admin/ip-bans" and POST "/admin/ip-bans/unban".
httpHandler ipBansPage(server& srv);
httpHandler unbanIP(server& srv);

// GET "/admin" and "/admin/": the world's counts, the game clock and the
// weather with their forms.
httpHandler generalPage(server& srv);
// GET "/admin/stats": {"queries":N,"time":T} and a line break.
httpHandler adminStats(server& srv);
// GET "/admin/players": every stored player with its live state.
httpHandler usersPage(server& srv);
// The players page's texts: a stored connected time as a duration ("45s",
// "2m5s", "30h0m0s"), and a stored last connection time in UTC
// ("2026-12-16 17:05:09 UTC"; "-" for the zero time or an unreadable text).
std::string playerDuration(std::int64_t seconds);
std::string playerLastConnected(std::string_view stored);

// GET "/admin/map": the map page.
httpHandler mapPage(server& srv);
// GET "/admin/map-players": the players of the map.
httpHandler mapPlayersFeed(server& srv);
// GET "/admin/map-entities": NPC and warp markers of a viewport.
httpHandler mapEntitiesFeed(server& srv);

// POST "/admin/time" and "/admin/weather": world-wide changes of the game
// clock and the weather.
httpHandler setGameTime(server& srv);
httpHandler setWeather(server& srv);

}  // namespace qv
