// Logout: ends the current session and clears its cookie.
#include "console/console_auth.hpp"
#include "console/pages.hpp"
#include "database/admin_accounts.hpp"
#include "net/await.hpp"
#include "web/admin_gate.hpp"
#include "web/router.hpp"
#include "world/state.hpp"

namespace qv {

namespace {

awaitable<void> serveAdminLogout(server* srv, httpRequest& req, httpResponse& res) {
  const auto token = requestCookie(req, adminCookieName);
  if (!token) {
    writePlainError(res, 401, "Administrator login required");
    co_return;
  }
  const auto db = srv->db;
  const sessionTokenDigest digest = sessionTokenHash(*token);
  const auto work = [db, digest] { return deleteAdminSession(*db, digest); };
  const error err = co_await offload(work);
  if (err) {
    writePlainError(res, 500, err.message());
    co_return;
  }
  res.setHeader("Set-Cookie", adminSessionCookie(srv->baseURL, "", req.tls, 0));
  writeRedirect(req, res, srv->baseURL + "admin/login", 303);
}

}  // namespace

httpHandler adminLogout(server& srv) {
  server* s = &srv;
  return [s](httpRequest& req, httpResponse& res) { return serveAdminLogout(s, req, res); };
}

}  // namespace qv
