/*
 * Builds the table from route pattern to handler for the browser gateway. Limits that the caller
 * did not pass in are made here once and then shared between the handlers that spend them, so a
 * client cannot gain a second allowance by changing routes.
 */
#include "browser/browser_routes.hpp"

#include "browser/browser_account.hpp"
#include "browser/browser_assets.hpp"
#include "browser/browser_client.hpp"
#include "browser/browser_creation.hpp"
#include "browser/browser_launch.hpp"
#include "browser/browser_profile.hpp"
#include "browser/browser_resources.hpp"
#include "browser/browser_startup.hpp"
#include "database/passwordless_pace.hpp"
#include "task/address_budget.hpp"
#include "web/player_limit_guard.hpp"
#include "world/state.hpp"

#include <memory>
#include <utility>

namespace qv {

std::map<std::string, httpHandler, std::less<>> browserRoutes(server& srv, browserGatewayFiles files) {
  std::map<std::string, httpHandler, std::less<>> routes;
  const browserAssetTree tree{files.assets};
  // A copy of the server's worldServices part, held jointly by the client pages and the
  // player-limit guard.
  auto services = std::make_shared<const worldServices>(static_cast<const worldServices&>(srv));
  const httpHandler client = browserClient(services, browserClientFiles{files.assets, files.clientDigest, srv.baseURL});
  // One handler answers both patterns, the page itself and the files under /wasm/.
  routes.emplace("GET /{$}", client);
  routes.emplace("GET /wasm/", client);
  routes.emplace("GET /browser-assets/{path...}", browserAsset(tree));
  routes.emplace("GET /browser-manifest", browserManifest(tree));
  routes.emplace("GET /browser-resource-index", browserResourceIndex(tree, std::make_shared<browserResourceSlot>()));
  routes.emplace("GET /browser-startup", browserStartup(tree));
  // Visitors and creations spend one budget per network.
  auto newCharacters = files.newCharacters
                           ? files.newCharacters
                           : std::make_shared<addressBudget>(*srv.clock, defaultCharacterBurst, defaultCharacterRefill,
                                                             addressNesting::networks);
  // The ceiling for characters without a password goes to the launch alone, which is why it can be
  // moved there; the one for named characters is copied into both the account and the creation
  // handlers.
  auto passwordless =
      files.passwordlessCharacters ? files.passwordlessCharacters : passwordlessCharacterCeiling(*srv.clock);
  auto named = files.namedCharacters ? files.namedCharacters : namedCharacterCeiling(*srv.clock);
  // The guard wraps the launch, so the player limit is looked at before a visitor id or any budget
  // is spent.
  routes.emplace("POST /browser-launch",
                 playerLimitCheck(services, browserLaunch(srv, newCharacters, std::move(passwordless), files.sockets)));
  routes.emplace("GET /browser-account", browserAccountInfo(srv));
  routes.emplace("POST /browser-account/{action}", browserAccount(srv, newCharacters, named));
  routes.emplace("POST /browser-create", prepareBrowserCreation(srv));
  routes.emplace("GET /browser-create", browserCreate(srv, newCharacters, named));
  routes.emplace("POST /admin/browser-profile/{session}", browserProfileUpload(std::move(files.profiles)));
  return routes;
}

}  // namespace qv
