/*
 * Assembles what the console hands to the HTTP front: a table that pairs each method and pattern
 * with a page, and the login page built around the setup token box. The box is filled, if at all,
 * while the routes are being built, so calling consoleRoutes again would make a separate box and
 * could log a second token.
 */
#include "console/console_routes.hpp"

#include "console/item_catalog_pages.hpp"
#include "console/pages.hpp"
#include "database/admin_accounts.hpp"
#include "task/log.hpp"
#include "world/state.hpp"

#include <memory>

namespace qv {

namespace {

// Pages that show a form and also receive it are listed once per method, and each entry calls its
// factory again, so the GET and POST entries hold separate page values.
std::vector<pageRoute> consolePageTable() {
  return {
      {"POST /admin/logout", adminLogout()},
      {"GET /admin/admins", adminAccountsPage()},
      {"GET /admin/admins/new", createAdminPage()},
      {"POST /admin/admins/new", createAdminPage()},
      {"GET /admin/admins/{admin}", changeAdminPasswordPage()},
      {"POST /admin/admins/{admin}", changeAdminPasswordPage()},
      {"GET /admin/sql", sqlPage()},
      {"POST /admin/sql", sqlPage()},
      {"GET /admin/players/{character}/password", changePlayerPasswordPage()},
      {"POST /admin/players/{character}/password", changePlayerPasswordPage()},
      {"GET /admin", generalPage()},
      {"GET /admin/{$}", generalPage()},
      {"GET /admin/stats", adminStats()},
      {"GET /admin/players", usersPage()},
      {"GET /admin/map", mapPage()},
      // The map script (server/assets/console/control-map.js) serves the console
      // and the public status page alike; each map element chooses its variant.
      {"GET /admin/control-map.js", assetPage{"console/control-map.js"}},
      {"GET /status/map.js", assetPage{"console/control-map.js"}},
      {"GET /admin/map-players", mapPlayersFeed()},
      {"GET /admin/map-entities", mapEntitiesFeed()},
      {"POST /admin/time", setGameTime()},
      {"POST /admin/weather", setWeather()},
      {"GET /admin/players/{character}", userPage()},
      {"POST /admin/players/{character}", userEdit()},
      {"GET /admin/players/{character}/teleport", teleportPage()},
      {"POST /admin/players/{character}/teleport", teleportPlayer()},
      {"GET /admin/item-icons/{icon}", itemIconPage()},
      {"POST /admin/players/{character}/kick", moderatePlayer(moderationAction::kick)},
      {"POST /admin/players/{character}/ban", moderatePlayer(moderationAction::ban)},
      {"POST /admin/players/{character}/unban", moderatePlayer(moderationAction::unban)},
      {"POST /admin/players/{character}/ban-ip", moderatePlayer(moderationAction::banIP)},
      {"GET /admin/ip-bans", ipBansPage()},
      {"POST /admin/ip-bans/unban", unbanIP()},
      {"GET /admin/items/catalog", itemCatalogPage()},
      {"GET /admin/items/catalog/{template}", itemTemplatePage()},
      {"GET /admin/shops/{template}", shopCatalogPage()},
      {"GET /admin/items", itemsPage()},
      {"POST /admin/items", createItem()},
      {"GET /admin/items/{item}", itemPage()},
      {"POST /admin/items/{item}", editItem()},
  };
}

// The token exists only while there is no administrator: an operator who
// reaches the console from another machine copies it from the log.
std::shared_ptr<setupTokenBox> setupTokenAtStart(server& srv) {
  // The box is returned on every path, so the login page never gets a null pointer. An undrawn box
  // matches no offered token, which leaves set-up by token closed when there is no database, when
  // the query fails or when an administrator exists.
  auto box = std::make_shared<setupTokenBox>();
  if (!srv.db) return box;
  const auto setupMode = adminSetupMode(*srv.db);
  if (!setupMode) {
    logf("Administrator setup: {}", setupMode.error());
    return box;
  }
  // Two layers are tested here: the check above asks whether the database answered, this one what
  // it answered.
  if (!*setupMode) return box;
  if (error err = box->draw()) {
    logf("Administrator setup token: {}", err);
    return box;
  }
  logf(
      "No administrator yet: set one up at http://127.0.0.1:{}{}admin/login on this machine, or from elsewhere "
      "over HTTPS with the one-time setup token {}",
      srv.httpPort, srv.baseURL, box->token());
  return box;
}

}  // namespace

// The login page shares ownership of the box, which therefore outlives this call.
consolePages consoleRoutes(server& srv) { return {consolePageTable(), adminLoginPage(setupTokenAtStart(srv))}; }

}  // namespace qv
