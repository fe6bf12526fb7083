#pragma once
// The handlers of the console's pages, one file each; console_routes.cpp puts
// them in the route table. Each reads the server's handles at request time.
#include "console/console_auth.hpp"
#include "console/item_admin.hpp"
#include "database/console_rows.hpp"
#include "web/page.hpp"
#include "web/page_routes.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

struct server;
struct character;

// "/admin/login" (GET, HEAD, POST): the sign-in page, and the set-up of the
// first administrator while there is none.
page adminLoginPage(std::shared_ptr<setupTokenBox> setup);
// Writes the sign-in or set-up page with the given status.
void writeAdminLoginPage(pageResponse& res, std::string_view baseURL, bool setup, std::string_view username,
                         std::string_view errorText, int status, bool askSetupToken);

// POST "/admin/logout".
page adminLogout();
// GET "/admin/admins".
page adminAccountsPage();
// GET and POST "/admin/admins/new".
page createAdminPage();
// GET and POST "/admin/admins/{admin}".
page changeAdminPasswordPage();
// GET and POST "/admin/sql".
page sqlPage();
// GET and POST "/admin/players/{character}/password".
page changePlayerPasswordPage();
// GET "/admin/players/{character}": the account read on the request side,
// the page in the zone that holds the player.
page userPage();
// The player a player route names, as the zone holds it; null once it has
// answered 400 (not a player id) or 404 (no such player here).
std::shared_ptr<character> consolePlayer(server& zone, const pageRequest& req, pageResponse& res);

// The `saved` value of the page after an editor save: stored, and the client
// (if any) still in the world; or stored, and the player's ready client sent
// through a reload to show the change.
inline constexpr std::string_view savedInPlace = "1";
inline constexpr std::string_view savedReloading = "reload";
// The player page of an id that no player has (deleted, or never made):
// 404 inside the console's frame, with the way back to the list.
void writeMissingPlayer(pageResponse& res, std::string_view baseURL, std::uint32_t id);

// The page's read, on the request side: the player's account.
result<playerAccountFacts> readUserPage(const server& srv, std::uint32_t id);
// The page itself, on the zone task that holds the player, into the zone's buffered answer.
void writeUserPage(server& zone, pageResponse& res, const pageRequest& req, const result<playerAccountFacts>& account);
// POST "/admin/players/{character}": saves the character editor, in the
// zone that holds the player, with the unassigned items its form names read
// ahead on the request side.
page userEdit();
// The edit's read, on the request side: the unassigned items the form's
// places name.
itemReads readUserEditImports(const server& srv, const pageRequest& req);
// The save itself, on the zone task that holds the player.
void writeUserEdit(server& zone, pageResponse& res, const pageRequest& req, const itemReads& reads);
// GET and POST "/admin/players/{character}/teleport", in the zone that holds
// the player.
page teleportPage();
page teleportPlayer();
// GET "/admin/items": every item instance with its owner and place.
page itemsPage();
// GET "/admin/items/{item}": one item, its assignment and property forms.
page itemPage();
// POST "/admin/items": a new unassigned item of the posted `template`.
page createItem();
// POST "/admin/items/{item}": the property edit or, with action=assign, the
// assignment, each in the task that holds the item or the player.
page editItem();
// The creation itself: an unassigned item of the template with a new id,
// stored through the database writer (or, before the simulation starts, the
// server's own item store). invalidItemTemplate() for a template that does
// not exist or has no quality.
result<std::uint32_t> createUnassignedItem(server& srv, std::uint32_t templateID);
// "Invalid item template" (compare with `is`).
const error& invalidItemTemplate();
// GET "/admin/item-icons/{icon}".
page itemIconPage();

// POST "/admin/players/{character}/kick", "/ban", "/unban" and "/ban-ip".
enum class moderationAction { kick, ban, unban, banIP };
page moderatePlayer(moderationAction action);
// GET "/admin/ip-bans" and POST "/admin/ip-bans/unban".
page ipBansPage();
page unbanIP();

// GET "/admin" and "/admin/": the world's counts, the game clock and the
// weather with their forms.
page generalPage();
// GET "/admin/stats": {"queries":N,"time":T} and a line break.
page adminStats();
// GET "/admin/players": every stored player with its live state.
page usersPage();
// The players page's texts: a stored connected time as a duration ("45s",
// "2m5s", "30h0m0s"), and a stored last connection time in UTC
// ("2026-12-16 17:05:09 UTC"; "-" for the zero time or an unreadable text).
std::string playerDuration(std::int64_t seconds);
std::string playerLastConnected(std::string_view stored);

// GET "/admin/map": the map page.
page mapPage();
// GET "/admin/map-players": the players of the map.
page mapPlayersFeed();
// GET "/admin/map-entities": NPC and warp markers of a viewport.
page mapEntitiesFeed();

// POST "/admin/time" and "/admin/weather": world-wide changes of the game
// clock and the weather.
page setGameTime();
page setWeather();

}  // namespace qv
