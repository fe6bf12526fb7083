// Logout: ends the current session and clears its cookie.
#include "console/console_auth.hpp"
#include "console/pages.hpp"
#include "database/admin_accounts.hpp"
#include "web/admin_session.hpp"
#include "web/page.hpp"
#include "world/state.hpp"

namespace qv {

namespace {

// Deletes the stored session before touching the cookie, so a failed delete leaves the browser's
// cookie in place and the logout can be tried again.
void serveAdminLogout(server* srv, const pageRequest& req, pageResponse& res) {
  const auto token = requestCookie(req, adminCookieName);
  if (!token) {
    writePlainError(res, 401, "Administrator login required");
    return;
  }
  const auto db = srv->db;
  // The stored session is found by the token's digest; the raw cookie value is not passed to the
  // database call.
  const sessionTokenDigest digest = sessionTokenHash(*token);
  const auto work = [db, digest] { return deleteAdminSession(*db, digest); };
  const error err = work();
  if (err) {
    writePlainError(res, 500, err.message());
    return;
  }
  // An empty value with a lifetime of 0 replaces the cookie, and the 303 makes the browser fetch
  // the login page with GET.
  res.setHeader("Set-Cookie", adminSessionCookie(srv->baseURL, "", req.tls, 0));
  writeRedirect(req, res, srv->baseURL + "admin/login", 303);
}

}  // namespace

page adminLogout() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveAdminLogout(&s, req, res); }};
}

}  // namespace qv
