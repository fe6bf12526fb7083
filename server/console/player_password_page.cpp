// A new login password for an adopted player, set straight in the database:
// the live character is not involved, since its saves never write these
// columns; the password counts from the player's next login.
#include "console/console_auth.hpp"
#include "console/forms.hpp"
#include "console/html_writer.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "database/admin_accounts.hpp"
#include "net/await.hpp"
#include "web/router.hpp"
#include "web/routes.hpp"
#include "world/state.hpp"

#include <fmt/core.h>

namespace qv {

namespace {

void writePlayerPasswordForm(server* srv, httpResponse& res, std::uint32_t id, std::string_view name,
                             std::string_view errorText, int status) {
  res.status = status;
  adminPageStart(res, srv->baseURL, "Change player password", sectionPlayers);
  htmlWriter w(res.body);
  w.print("<section class='login'><h1>Change password</h1><p>{}</p>", shownName(name));
  if (!errorText.empty()) w.print("<p class='error' role='alert'>{}</p>", errorText);
  w.print(
      "<form method='post' action='admin/players/{}/password'>"
      "<label>New password <input name='password' type='password' autocomplete='new-password' minlength='5' "
      "maxlength='1024' required></label>"
      "<p><button>Save password</button> <a href='admin/players/{}'>Cancel</a></p></form></section>",
      id, id);
  adminPageEnd(res);
}

awaitable<void> serveChangePlayerPassword(server* srv, httpRequest& req, httpResponse& res) {
  const auto id = playerIDOf(req.pathValue("character"));
  if (!id) {
    writeNotFound(res);
    co_return;
  }
  const auto db = srv->db;
  const auto work = [db, player = *id] { return playerPasswordHolderOf(*db, player); };
  auto holder = co_await offload(work);
  if (!holder) {
    writePlainError(res, 500, holder.error().message());
    co_return;
  }
  if (!*holder) {
    writeNotFound(res);
    co_return;
  }
  const playerPasswordHolder& player = **holder;
  if (!player.adopted) {
    res.status = 409;
    adminPageStart(res, srv->baseURL, "Change player password", sectionPlayers);
    htmlWriter w(res.body);
    w.print(
        "<section><h1>Change password</h1><p>This player has not been adopted.</p>"
        "<a href='admin/players/{}'>Back to player</a></section>",
        *id);
    adminPageEnd(res);
    co_return;
  }
  if (req.method != "POST") {
    writePlayerPasswordForm(srv, res, *id, player.name, "", 200);
    co_return;
  }
  const error readErr = co_await readBody(req, consoleFormLimit);
  const auto form = requestForm(req, readErr);
  if (!form || !newPasswordAllowed(form->get("password"))) {
    writePlayerPasswordForm(srv, res, *id, player.name, passwordRuleText, 400);
    co_return;
  }
  auto salt = newPasswordSalt();
  if (!salt) {
    writePlainError(res, 500, salt.error().message());
    co_return;
  }
  auto queued = queueRequestHash(srv->passwordHasher, req, std::string(form->get("password")), *salt);
  if (!queued) {
    writeHashFailure(res, queued.error());
    co_return;
  }
  const auto key = co_await asyncGet(*queued);
  if (!key) {
    writeHashFailure(res, key.error());
    co_return;
  }
  const auto store = [db, player = *id, salt = *salt, hash = *key] {
    return setPlayerPassword(*db, player, salt, hash);
  };
  auto changed = co_await offload(store);
  if (!changed) {
    writePlainError(res, 500, changed.error().message());
    co_return;
  }
  // The password was taken away meanwhile: it is not given back.
  if (!*changed) {
    writePlainError(res, 500, "the player no longer has a password");
    co_return;
  }
  writeRedirect(req, res, fmt::format("{}admin/players/{}?password=saved", srv->baseURL, *id), 303);
}

}  // namespace

httpHandler changePlayerPasswordPage(server& srv) {
  server* s = &srv;
  return [s](httpRequest& req, httpResponse& res) { return serveChangePlayerPassword(s, req, res); };
}

}  // namespace qv
