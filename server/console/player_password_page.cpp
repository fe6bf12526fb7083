// A new login password for an adopted player, set straight in the database:
// the live character is not involved, since its saves never write these
// columns; the password counts from the player's next login.
#include "console/console_auth.hpp"
#include "console/forms.hpp"
#include "console/html_writer.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "database/admin_accounts.hpp"
#include "web/page.hpp"
#include "world/state.hpp"

#include <fmt/core.h>

namespace qv {

namespace {

// Serves both the first showing, with status 200 and an empty errorText, and a refused post, with
// 400 and the rule text. The input is never filled with what was typed, so the password does not
// travel back in the page. The length attributes only help in the browser; newPasswordAllowed
// decides on the server.
void writePlayerPasswordForm(server* srv, pageResponse& res, std::uint32_t id, std::string_view name,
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

// An empty return means that res already holds the complete answer. A passwordStep means that the
// post was accepted and res is still untouched, to be filled by the step's callback. Adoption is
// checked before the method, so a GET for an unadopted player gets the 409 page too, not the form.
std::optional<passwordStep> serveChangePlayerPassword(server* srv, const pageRequest& req, pageResponse& res) {
  const auto id = decimalNumberOf(req.pathValue("character"));
  if (!id) {
    writeNotFound(res);
    return std::nullopt;
  }
  const auto db = srv->db;
  const auto work = [db, player = *id] { return playerPasswordHolderOf(*db, player); };
  // Two layers: a failed result is a database error and gives 500, while a result holding nothing
  // means there is no such player and gives the not-found answer.
  auto holder = work();
  if (!holder) {
    writePlainError(res, 500, holder.error().message());
    return std::nullopt;
  }
  if (!*holder) {
    writeNotFound(res);
    return std::nullopt;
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
    return std::nullopt;
  }
  if (req.method != "POST") {
    writePlayerPasswordForm(srv, res, *id, player.name, "", 200);
    return std::nullopt;
  }
  const auto form = requestForm(req, req.bodyError);
  // A form that cannot be read and a password outside the rule end alike: the form again, with the
  // rule text.
  if (!form || !newPasswordAllowed(form->get("password"))) {
    writePlayerPasswordForm(srv, res, *id, player.name, passwordRuleText, 400);
    return std::nullopt;
  }
  // The same salt goes into the step and into its callback. The key is stored beside it, and a key
  // stored with any other salt would never match the password at login.
  auto salt = newPasswordSalt();
  if (!salt) {
    writePlainError(res, 500, salt.error().message());
    return std::nullopt;
  }
  // The callback outlives this call, so it captures the ID and the salt by value; `player` refers
  // into the local `holder` and must not be captured.
  return passwordStep{
      std::string(form->get("password")), *salt, std::string(hashingBusyText),
      [player = *id, salt = *salt](server& s, const pageRequest& r, pageResponse& out, const passwordKey& key) {
        auto changed = setPlayerPassword(*s.db, player, salt, key);
        if (!changed) {
          writePlainError(out, 500, changed.error().message());
          return;
        }
        // The password was taken away meanwhile: it is not given back.
        if (!*changed) {
          writePlainError(out, 500, "the player no longer has a password");
          return;
        }
        // The 303 makes the browser fetch the player page with GET, so a reload does not post the
        // password again. That page shows its notice for exactly `password=saved`.
        writeRedirect(r, out, fmt::format("{}admin/players/{}?password=saved", s.baseURL, player), 303);
      }};
}

}  // namespace

page changePlayerPasswordPage() {
  return passwordPage{
      [](server& s, const pageRequest& req, pageResponse& res) { return serveChangePlayerPassword(&s, req, res); },
      consoleFormLimit};
}

}  // namespace qv
