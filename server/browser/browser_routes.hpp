#pragma once
// The browser gateway's handlers by the route patterns of the HTTP front's
// tables (webFront::routes), so that web/ never names browser/.
#include "assets/embedded_fs.hpp"
#include "database/profile_writer.hpp"
#include "net/http.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class addressBudget;
class browserSocketCounts;
class rateCeiling;

struct server;

// What the gateway's routes read besides the server value.
struct browserGatewayFiles {
  embeddedFS assets;         // the asset tree
  std::string clientDigest;  // clientDigest()
  profileWriter profiles;    // the writer of uploaded profiles
  // The per-address budget of new characters (visitors and creations),
  // shared with the login port's default characters; null: one of the
  // gateway's own.
  std::shared_ptr<addressBudget> newCharacters;
  // The server's ceiling on new characters without a password, shared with
  // the login port's default characters; null: one of the gateway's own.
  std::shared_ptr<rateCeiling> passwordlessCharacters;
  // The server's ceiling on new named characters; null: one of the
  // gateway's own.
  std::shared_ptr<rateCeiling> namedCharacters;
  // The browser sockets open per address (browserSocketHandlers'), which a
  // launch of a new visitor asks first; null: not asked.
  std::shared_ptr<browserSocketCounts> sockets;
};

// The client files, assets, manifest, resource index, start-up chunks, the
// launch and profile uploads, keyed by their patterns.
std::map<std::string, httpHandler, std::less<>> browserRoutes(server& srv, browserGatewayFiles files);

}  // namespace qv
