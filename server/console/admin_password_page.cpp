// A new password for an administrator (one's own, or another's).
#include "console/console_auth.hpp"
#include "console/forms.hpp"
#include "console/html_writer.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "database/admin_accounts.hpp"
#include "net/await.hpp"
#include "web/admin_gate.hpp"
#include "web/router.hpp"
#include "world/state.hpp"

#include <charconv>

namespace qv {

namespace {

// {admin}: a decimal 64-bit number above zero.
std::optional<std::int64_t> adminIDOf(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

awaitable<void> showChangeAdminPassword(server* srv, httpResponse& res, std::int64_t id) {
  const auto db = srv->db;
  const auto work = [db, id] { return adminUsername(*db, id); };
  auto name = co_await offload(work);
  if (!name) {
    writePlainError(res, 500, name.error().message());
    co_return;
  }
  if (!*name) {
    writeNotFound(res);
    co_return;
  }
  adminPageStart(res, srv->baseURL, "Change password", sectionAdmins);
  htmlWriter w(res.body);
  w.print(
      "<h1>Change password</h1><section><h2>{}</h2><form method='post' action='admin/admins/{}'>"
      "<label>New password <input name='password' type='password' autocomplete='new-password' minlength='5' "
      "maxlength='1024' required></label>"
      "<p><button>Save password</button> <a href='admin/admins'>Cancel</a></p></form></section>",
      shownName(**name), id);
  adminPageEnd(res);
}

awaitable<void> serveChangeAdminPassword(server* srv, httpRequest& req, httpResponse& res) {
  const auto id = adminIDOf(req.pathValue("admin"));
  if (!id) {
    writePlainError(res, 400, "Invalid administrator");
    co_return;
  }
  if (req.method != "POST") {
    co_await showChangeAdminPassword(srv, res, *id);
    co_return;
  }
  const error readErr = co_await readBody(req, consoleFormLimit);
  const auto form = requestForm(req, readErr);
  if (!form) {
    writePlainError(res, 400, "Invalid form");
    co_return;
  }
  std::string password(form->get("password"));
  if (!newPasswordAllowed(password)) {
    writePlainError(res, 400, passwordRuleText);
    co_return;
  }
  auto salt = newPasswordSalt();
  if (!salt) {
    writePlainError(res, 500, salt.error().message());
    co_return;
  }
  auto queued = queueRequestHash(srv->passwordHasher, req, std::move(password), *salt);
  if (!queued) {
    writeHashFailure(res, queued.error());
    co_return;
  }
  const auto key = co_await asyncGet(*queued);
  if (!key) {
    writeHashFailure(res, key.error());
    co_return;
  }
  // The session that asks keeps going; every other session of that
  // administrator ends with the change.
  std::optional<sessionTokenDigest> keep;
  if (const auto token = requestCookie(req, adminCookieName)) keep = sessionTokenHash(*token);
  const auto db = srv->db;
  const auto work = [db, admin = *id, salt = *salt, hash = *key, keep] {
    return setAdminPassword(*db, admin, salt, hash, keep);
  };
  auto changed = co_await offload(work);
  if (!changed) {
    writePlainError(res, 500, changed.error().message());
    co_return;
  }
  if (!*changed) {
    writeNotFound(res);
    co_return;
  }
  writeRedirect(req, res, srv->baseURL + "admin/admins?saved=1", 303);
}

}  // namespace

httpHandler changeAdminPasswordPage(server& srv) {
  server* s = &srv;
  return [s](httpRequest& req, httpResponse& res) { return serveChangeAdminPassword(s, req, res); };
}

}  // namespace qv
