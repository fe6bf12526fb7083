// The sign-in page and the set-up of the first administrator.
#include "console/console_auth.hpp"
#include "console/forms.hpp"
#include "console/html_writer.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "database/admin_accounts.hpp"
#include "task/log.hpp"
#include "task/text.hpp"
#include "web/admin_session.hpp"
#include "web/page.hpp"
#include "world/state.hpp"

namespace qv {

namespace {

// Sixteen zero bytes: the salt an unknown name is hashed with, so that it
// costs what a known one does.
const std::vector<std::uint8_t> unknownNameSalt(passwordSaltSize, 0);

// One form for both uses of the page. The confirmation and the setup token matter only to
// setUpFirstAdmin; logIn ignores them.
struct loginSubmission {
  std::string username;
  std::string password;
  std::string confirmation;
  std::string setupToken;
};

// Signs the administrator in: a new session and its cookie, then on to the console.
void signIn(server* srv, const pageRequest& req, pageResponse& res, std::int64_t admin) {
  auto token = newSessionToken();
  if (!token) {
    writePlainError(res, 500, token.error().message());
    return;
  }
  // Only the digest goes to the database, and the token itself goes only into the cookie.
  const sessionTokenDigest digest = sessionTokenHash(*token);
  const std::int64_t now = unixSeconds(*srv->clock);
  // The session is stored before the cookie is set, so a failure here does not leave the browser
  // with a token that no session matches.
  if (const error err = createAdminSession(*srv->db, digest, admin, now)) {
    writePlainError(res, 500, err.message());
    return;
  }
  res.setHeader("Set-Cookie", adminSessionCookie(srv->baseURL, *token, req.tls, adminSessionSeconds));
  // With 303 the browser fetches the console by GET, so reloading it does not post the password
  // again.
  writeRedirect(req, res, srv->baseURL + "admin", 303);
}

// Checks the form and returns the hashing work with what to do once the key is ready. An empty
// result means the response is already written, which holds for logIn and serveAdminLogin too.
std::optional<passwordStep> setUpFirstAdmin(server* srv, std::shared_ptr<setupTokenBox> setup, const pageRequest& req,
                                            pageResponse& res, loginSubmission form) {
  const bool askToken = !localClient(req);
  // Only compares the token and does not spend it, so a mistake in the password further down
  // leaves it usable for the next try.
  if (askToken && !setup->matches(form.setupToken)) {
    writePlainError(res, 403, setupRefusedText);
    return std::nullopt;
  }
  // The minimum counts characters, while the maximum in serveAdminLogin counts bytes. The form
  // comes back with the username filled in but never the password.
  if (passwordRunes(form.password) < passwordMinRunes) {
    writeAdminLoginPage(res, srv->baseURL, true, form.username, passwordRuleText, 400, askToken);
    return std::nullopt;
  }
  if (form.confirmation != form.password) {
    writeAdminLoginPage(res, srv->baseURL, true, form.username, "Passwords do not match.", 400, askToken);
    return std::nullopt;
  }
  auto salt = newPasswordSalt();
  if (!salt) {
    writePlainError(res, 500, salt.error().message());
    return std::nullopt;
  }
  // The callback runs after this function has returned, so it owns its username, salt and share of
  // the setup box. The salt is needed twice: for hashing now, and in the stored row, since a later
  // login must hash with the same one to get the same key.
  return passwordStep{std::move(form.password), *salt, std::string(loginBusyText),
                      [setup = std::move(setup), username = form.username, salt = *salt](
                          server& s, const pageRequest& r, pageResponse& out, const passwordKey& key) {
                        auto inserted = insertFirstAdmin(*s.db, username, salt, key);
                        if (!inserted) {
                          writePlainError(out, 500, inserted.error().message());
                          return;
                        }
                        // No error but no id either: another request created the administrator
                        // after setup mode was checked, while this password was being hashed. The
                        // plain login form is shown instead.
                        if (!*inserted) {
                          writeAdminLoginPage(out, s.baseURL, false, username, "Administrator already created. Log in.",
                                              409, false);
                          return;
                        }
                        // The token is spent only once the administrator exists, so the failures
                        // above do not use it up.
                        setup->useUp();
                        logf("Administrator {} set up from {}", quote(username), r.remote.ip);
                        // The outer layer is the error result and the inner one the optional id;
                        // both were checked above.
                        signIn(&s, r, out, **inserted);
                      }};
}

std::optional<passwordStep> logIn(server* srv, const pageRequest& req, pageResponse& res, loginSubmission form) {
  // An address whose share of the hasher's queue is taken is refused before
  // anything is read for it.
  if (srv->passwordHasher && srv->passwordHasher->fullFor(req.remote.ip)) {
    writePlainError(res, 503, loginBusyText);
    return std::nullopt;
  }
  auto found = adminByName(*srv->db, form.username);
  // This is a database failure. An unknown name is not an error here: it gives an empty record and
  // goes on to be hashed.
  if (!found) {
    writePlainError(res, 500, found.error().message());
    return std::nullopt;
  }
  // The salt is copied out before the record is moved into the callback below; the other way round
  // it would be read from a moved-from record.
  std::vector<std::uint8_t> salt = *found ? (*found)->salt : unknownNameSalt;
  return passwordStep{std::move(form.password), std::move(salt), std::string(loginBusyText),
                      [found = std::move(*found), username = form.username](server& s, const pageRequest& r,
                                                                            pageResponse& out, const passwordKey& key) {
                        // The record is tested first because an unknown name has no hash to
                        // compare. Both cases give the same text and status, so the answer does
                        // not tell whether the name exists.
                        if (!found || !passwordKeysEqual(key, found->hash)) {
                          writeAdminLoginPage(out, s.baseURL, false, username, "Incorrect username or password", 401,
                                              false);
                          return;
                        }
                        signIn(&s, r, out, found->id);
                      }};
}

std::optional<passwordStep> serveAdminLogin(server* srv, std::shared_ptr<setupTokenBox> setup, const pageRequest& req,
                                            pageResponse& res) {
  if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
    res.setHeader("Allow", "GET, HEAD, POST");
    writePlainError(res, 405, "Method not allowed");
    return std::nullopt;
  }
  // A password sent in the clear across the network is refused: from
  // another machine the console is for HTTPS only.
  if (consoleNeedsHTTPS(req)) {
    writePlainError(res, 403, useHTTPSText);
    return std::nullopt;
  }
  // Read from the database on each request, so the page changes from setup to login as soon as an
  // administrator exists.
  auto setupMode = adminSetupMode(*srv->db);
  if (!setupMode) {
    writePlainError(res, 500, setupMode.error().message());
    return std::nullopt;
  }
  // Decides only whether the field is shown; setUpFirstAdmin makes the same test of the client
  // again before it compares the token.
  const bool askToken = *setupMode && !localClient(req);
  if (req.method != "POST") {
    writeAdminLoginPage(res, srv->baseURL, *setupMode, "", "", 200, askToken);
    return std::nullopt;
  }
  auto parsed = requestForm(req, req.bodyError);
  if (!parsed) {
    writeAdminLoginPage(res, srv->baseURL, *setupMode, "", "Invalid login form", 400, askToken);
    return std::nullopt;
  }
  loginSubmission form;
  // The username and the token are trimmed, but the passwords are taken exactly as sent, so spaces
  // in them count.
  form.username = std::string(trimUsername(parsed->get("username")));
  form.password = std::string(parsed->get("password"));
  form.confirmation = std::string(parsed->get("password_confirm"));
  form.setupToken = std::string(trimUsername(parsed->get("setup_token")));
  // Checked before any hashing, so an overlong password never reaches it. The sizes are in bytes,
  // which the maxlength in the form does not count, so the form cannot stand in for this test.
  if (form.username.empty() || form.username.size() > adminUsernameMaxBytes ||
      form.password.size() > passwordMaxBytes) {
    writeAdminLoginPage(res, srv->baseURL, *setupMode, form.username, "Invalid username or password", 400, askToken);
    return std::nullopt;
  }
  if (*setupMode) return setUpFirstAdmin(srv, std::move(setup), req, res, std::move(form));
  return logIn(srv, req, res, std::move(form));
}

}  // namespace

// Serves a first visit and a refused form alike: the caller chooses the status, and an empty
// errorText leaves the alert out.
void writeAdminLoginPage(pageResponse& res, std::string_view baseURL, bool setup, std::string_view username,
                         std::string_view errorText, int status, bool askSetupToken) {
  res.status = status;
  const std::string_view title = setup ? "Set up administrator" : "Administrator login";
  adminPageStart(res, baseURL, title, "");
  htmlWriter w(res.body);
  w.print("<section class='login'><h1>{}</h1>", title);
  if (!errorText.empty()) w.print("<p class='error' role='alert'>{}</p>", errorText);
  w.print(
      "<form method='post' action='admin/login'><label>Username <input name='username' value='{}' "
      "autocomplete='username' maxlength='64' required></label>",
      username);
  if (setup) {
    // The lengths in the markup are written out and not taken from the constants the server
    // checks, so a change to those must be made here too. Each branch closes the form and the
    // section itself.
    w.raw(
        "<label>Password <input name='password' type='password' autocomplete='new-password' minlength='5' "
        "maxlength='1024' required></label>"
        "<label>Confirm password <input name='password_confirm' type='password' autocomplete='new-password' "
        "minlength='5' maxlength='1024' required></label>");
    if (askSetupToken) {
      w.raw(
          "<p class='muted'>From another machine, the first administrator needs the setup token from the "
          "server's log.</p><label>Setup token <input name='setup_token' autocomplete='off' "
          "spellcheck='false'></label>");
    }
    w.raw("<p><button>Create administrator</button></p></form></section>");
  } else {
    w.raw(
        "<label>Password <input name='password' type='password' autocomplete='current-password' "
        "maxlength='1024'></label><p><button>Log in</button></p></form></section>");
  }
  adminPageEnd(res);
}

page adminLoginPage(std::shared_ptr<setupTokenBox> setup) {
  // The page keeps one shared setup box and hands each request a copy of the pointer, so once one
  // request has used up the token, the others see it.
  return passwordPage{[setup = std::move(setup)](server& s, const pageRequest& req, pageResponse& res) {
                        return serveAdminLogin(&s, setup, req, res);
                      },
                      consoleFormLimit};
}

}  // namespace qv
