#include "console/console_routes.hpp"

#include "console/item_catalog_pages.hpp"
#include "console/pages.hpp"
#include "database/admin_accounts.hpp"
#include "task/log.hpp"
#include "web/static_files.hpp"
#include "world/state.hpp"

#include <memory>

namespace qv {

namespace {

void addConsolePages(server& srv, webFront& front) {
  const auto add = [&front](std::string_view pattern, httpHandler h) {
    front.routes.insert_or_assign(std::string(pattern), std::move(h));
  };
  add("POST /admin/logout", adminLogout(srv));
  add("GET /admin/admins", adminAccountsPage(srv));
  add("GET /admin/admins/new", createAdminPage(srv));
  add("POST /admin/admins/new", createAdminPage(srv));
  add("GET /admin/admins/{admin}", changeAdminPasswordPage(srv));
  add("POST /admin/admins/{admin}", changeAdminPasswordPage(srv));
  add("GET /admin/sql", sqlPage(srv));
  add("POST /admin/sql", sqlPage(srv));
  add("GET /admin/players/{character}/password", changePlayerPasswordPage(srv));
  add("POST /admin/players/{character}/password", changePlayerPasswordPage(srv));
  add("GET /admin", generalPage(srv));
  add("GET /admin/{$}", generalPage(srv));
  add("GET /admin/stats", adminStats(srv));
  add("GET /admin/players", usersPage(srv));
  add("GET /admin/map", mapPage(srv));
  // The map script (server/assets/console/control-map.js) serves the console
  // and the public status page alike; each map element chooses its variant.
  add("GET /admin/control-map.js", staticFile(front.assets, "console/control-map.js"));
  add("GET /status/map.js", staticFile(front.assets, "console/control-map.js"));
  add("GET /admin/map-players", mapPlayersFeed(srv));
  add("GET /admin/map-entities", mapEntitiesFeed(srv));
  add("POST /admin/time", setGameTime(srv));
  add("POST /admin/weather", setWeather(srv));
  add("GET /admin/players/{character}", userPage(srv));
  add("POST /admin/players/{character}", userEdit(srv));
  add("GET /admin/players/{character}/teleport", teleportPage(srv));
  add("POST /admin/players/{character}/teleport", teleportPlayer(srv));
  add("GET /admin/item-icons/{icon}", itemIconPage(srv));
  add("POST /admin/players/{character}/kick", moderatePlayer(srv, moderationAction::kick));
  add("POST /admin/players/{character}/ban", moderatePlayer(srv, moderationAction::ban));
  add("POST /admin/players/{character}/unban", moderatePlayer(srv, moderationAction::unban));
  add("POST /admin/players/{character}/ban-ip", moderatePlayer(srv, moderationAction::banIP));
  add("GET /admin/ip-bans", ipBansPage(srv));
  add("POST /admin/ip-bans/unban", unbanIP(srv));
  add("GET /admin/items/catalog", itemCatalogPage(srv));
  add("GET /admin/items/catalog/{template}", itemTemplatePage(srv));
  add("GET /admin/shops/{template}", shopCatalogPage(srv));
  add("GET /admin/items", itemsPage(srv));
  add("POST /admin/items", createItem(srv));
  add("GET /admin/items/{item}", itemPage(srv));
  add("POST /admin/items/{item}", editItem(srv));
}

// The token exists only while there is no administrator: an operator who
// reaches the console from another machine copies it from the log.
std::shared_ptr<setupTokenBox> setupTokenAtStart(server& srv) {
  auto box = std::make_shared<setupTokenBox>();
  if (!srv.db) return box;
  const auto setupMode = adminSetupMode(*srv.db);
  if (!setupMode) {
    logf("Administrator setup: {}", setupMode.error());
    return box;
  }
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

void installConsole(server& srv, webFront& front) {
  addConsolePages(srv, front);
  front.consoleLogin = adminLoginPage(srv, setupTokenAtStart(srv));
}

}  // namespace qv
