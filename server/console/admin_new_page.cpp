// Creating another administrator.
#include "console/console_auth.hpp"
#include "console/forms.hpp"
#include "console/html_writer.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "database/admin_accounts.hpp"
#include "net/await.hpp"
#include "web/router.hpp"
#include "world/state.hpp"

namespace qv {

namespace {

void writeCreateAdminForm(server* srv, httpResponse& res) {
  adminPageStart(res, srv->baseURL, "Create admin", sectionAdmins);
  htmlWriter w(res.body);
  w.raw(
      "<h1>Create admin</h1><section><form method='post' action='admin/admins/new'>"
      "<label>Username <input name='username' autocomplete='username' maxlength='64' required></label>"
      "<label>Password <input name='password' type='password' autocomplete='new-password' minlength='5' "
      "maxlength='1024' required></label>"
      "<p><button>Create admin</button> <a href='admin/admins'>Cancel</a></p></form></section>");
  adminPageEnd(res);
}

awaitable<void> serveCreateAdmin(server* srv, httpRequest& req, httpResponse& res) {
  if (req.method != "POST") {
    writeCreateAdminForm(srv, res);
    co_return;
  }
  const error readErr = co_await readBody(req, consoleFormLimit);
  const auto form = requestForm(req, readErr);
  if (!form) {
    writePlainError(res, 400, "Invalid form");
    co_return;
  }
  const std::string username(trimUsername(form->get("username")));
  std::string password(form->get("password"));
  if (username.empty() || username.size() > adminUsernameMaxBytes || password.size() > passwordMaxBytes) {
    writePlainError(res, 400, "Invalid username or password");
    co_return;
  }
  if (passwordRunes(password) < passwordMinRunes) {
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
  const auto db = srv->db;
  const auto work = [db, username, salt = *salt, hash = *key] { return insertAdmin(*db, username, salt, hash); };
  auto inserted = co_await offload(work);
  if (!inserted) {
    writePlainError(res, 500, inserted.error().message());
    co_return;
  }
  if (!*inserted) {
    writePlainError(res, 409, "Username already exists");
    co_return;
  }
  writeRedirect(req, res, srv->baseURL + "admin/admins?created=1", 303);
}

}  // namespace

httpHandler createAdminPage(server& srv) {
  server* s = &srv;
  return [s](httpRequest& req, httpResponse& res) { return serveCreateAdmin(s, req, res); };
}

}  // namespace qv
