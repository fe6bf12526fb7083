#pragma once
// The connection handlers of the login and world ports, bound to the server
// value.
#include "login/login.hpp"
#include "net/conn.hpp"

#include <memory>

namespace qv {

struct server;

// What every connection of the login port shares: the per-address budget of
// default characters, the server's ceiling on passwordless characters and the
// idle limit (absent: none).
struct loginLimits {
  std::shared_ptr<addressBudget> characterBudget;
  std::shared_ptr<rateCeiling> passwordlessCharacters;
  std::shared_ptr<idleCloser> idle;
  std::shared_ptr<refusalLog> refusals;
};

// The login's view of the server: its registry, database, hasher, admissions,
// world port, and default characters made as the world's account operations.
std::shared_ptr<const loginServices> loginServicesOf(server& srv, const loginLimits& limits = {});

// `newCharacters`: the per-address budget of new characters the port's
// default characters spend (shared with browser creations); `passwordless`:
// the ceiling they spend (shared with browser visitors). Null: one of the
// port's own.
connHandler loginConnectionHandler(server& srv, std::shared_ptr<addressBudget> newCharacters = nullptr,
                                   std::shared_ptr<rateCeiling> passwordless = nullptr);
connHandler worldConnectionHandler(server& srv);

}  // namespace qv
