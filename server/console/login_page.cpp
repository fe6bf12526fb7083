// The sign-in page and the set-up of the first administrator.
#include "console/console_auth.hpp"
#include "console/forms.hpp"
#include "console/html_writer.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "database/admin_accounts.hpp"
#include "net/await.hpp"
#include "task/log.hpp"
#include "task/text.hpp"
#include "web/admin_gate.hpp"
#include "web/router.hpp"
#include "world/state.hpp"

namespace qv {

namespace {

// Sixteen zero bytes: the salt an unknown name is hashed with, so that it
// costs what a known one does.
const std::vector<std::uint8_t> unknownNameSalt(passwordSaltSize, 0);

struct loginSubmission {
  std::string username;
  std::string password;
  std::string confirmation;
  std::string setupToken;
};

// Hashes through the queue: a full queue is answered busy (503) and counts as
// no answer.
awaitable<std::optional<passwordKey>> loginHash(server* srv, httpRequest& req, httpResponse& res, std::string password,
                                                std::vector<std::uint8_t> salt) {
  auto queued = queueRequestHash(srv->passwordHasher, req, std::move(password), std::move(salt));
  if (!queued) {
    writeHashFailure(res, queued.error(), loginBusyText);
    co_return std::nullopt;
  }
  auto key = co_await asyncGet(*queued);
  if (!key) {
    writeHashFailure(res, key.error(), loginBusyText);
    co_return std::nullopt;
  }
  co_return *key;
}

// Signs the administrator in: a new session and its cookie, then on to the console.
awaitable<void> signIn(server* srv, httpRequest& req, httpResponse& res, std::int64_t admin) {
  auto token = newSessionToken();
  if (!token) {
    writePlainError(res, 500, token.error().message());
    co_return;
  }
  const auto db = srv->db;
  const sessionTokenDigest digest = sessionTokenHash(*token);
  const std::int64_t now = unixSeconds(*srv->clock);
  const auto work = [db, digest, admin, now] { return createAdminSession(*db, digest, admin, now); };
  const error err = co_await offload(work);
  if (err) {
    writePlainError(res, 500, err.message());
    co_return;
  }
  res.setHeader("Set-Cookie", adminSessionCookie(srv->baseURL, *token, req.tls, adminSessionSeconds));
  writeRedirect(req, res, srv->baseURL + "admin", 303);
}

awaitable<void> setUpFirstAdmin(server* srv, std::shared_ptr<setupTokenBox> setup, httpRequest& req, httpResponse& res,
                                loginSubmission form) {
  const bool askToken = !localClient(req);
  if (askToken && !setup->matches(form.setupToken)) {
    writePlainError(res, 403, setupRefusedText);
    co_return;
  }
  if (passwordRunes(form.password) < passwordMinRunes) {
    writeAdminLoginPage(res, srv->baseURL, true, form.username, passwordRuleText, 400, askToken);
    co_return;
  }
  if (form.confirmation != form.password) {
    writeAdminLoginPage(res, srv->baseURL, true, form.username, "Passwords do not match.", 400, askToken);
    co_return;
  }
  auto salt = newPasswordSalt();
  if (!salt) {
    writePlainError(res, 500, salt.error().message());
    co_return;
  }
  const auto key = co_await loginHash(srv, req, res, std::move(form.password), *salt);
  if (!key) co_return;
  const auto db = srv->db;
  const std::string username = form.username;
  const auto work = [db, username, salt = *salt, hash = *key] { return insertFirstAdmin(*db, username, salt, hash); };
  auto inserted = co_await offload(work);
  if (!inserted) {
    writePlainError(res, 500, inserted.error().message());
    co_return;
  }
  if (!*inserted) {
    writeAdminLoginPage(res, srv->baseURL, false, form.username, "Administrator already created. Log in.", 409, false);
    co_return;
  }
  setup->useUp();
  logf("Administrator {} set up from {}", quote(username), req.remote.ip);
  co_await signIn(srv, req, res, **inserted);
}

awaitable<void> logIn(server* srv, httpRequest& req, httpResponse& res, loginSubmission form) {
  // An address whose share of the hasher's queue is taken is refused before
  // anything is read for it.
  if (srv->passwordHasher && srv->passwordHasher->fullFor(req.remote.ip)) {
    writePlainError(res, 503, loginBusyText);
    co_return;
  }
  const auto db = srv->db;
  const std::string username = form.username;
  const auto work = [db, username] { return adminByName(*db, username); };
  auto found = co_await offload(work);
  if (!found) {
    writePlainError(res, 500, found.error().message());
    co_return;
  }
  const std::vector<std::uint8_t> salt = *found ? (*found)->salt : unknownNameSalt;
  const auto key = co_await loginHash(srv, req, res, std::move(form.password), salt);
  if (!key) co_return;
  if (!*found || !passwordKeysEqual(*key, (*found)->hash)) {
    writeAdminLoginPage(res, srv->baseURL, false, form.username, "Incorrect username or password", 401, false);
    co_return;
  }
  co_await signIn(srv, req, res, (*found)->id);
}

awaitable<void> serveAdminLogin(server* srv, std::shared_ptr<setupTokenBox> setup, httpRequest& req,
                                httpResponse& res) {
  if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
    res.setHeader("Allow", "GET, HEAD, POST");
    writePlainError(res, 405, "Method not allowed");
    co_return;
  }
  // A password sent in the clear across the network is refused: from
  // another machine the console is for HTTPS only.
  if (consoleNeedsHTTPS(req)) {
    writePlainError(res, 403, useHTTPSText);
    co_return;
  }
  const auto db = srv->db;
  const auto work = [db] { return adminSetupMode(*db); };
  auto setupMode = co_await offload(work);
  if (!setupMode) {
    writePlainError(res, 500, setupMode.error().message());
    co_return;
  }
  const bool askToken = *setupMode && !localClient(req);
  if (req.method != "POST") {
    writeAdminLoginPage(res, srv->baseURL, *setupMode, "", "", 200, askToken);
    co_return;
  }
  const error readErr = co_await readBody(req, consoleFormLimit);
  auto parsed = requestForm(req, readErr);
  if (!parsed) {
    writeAdminLoginPage(res, srv->baseURL, *setupMode, "", "Invalid login form", 400, askToken);
    co_return;
  }
  loginSubmission form;
  form.username = std::string(trimUsername(parsed->get("username")));
  form.password = std::string(parsed->get("password"));
  form.confirmation = std::string(parsed->get("password_confirm"));
  form.setupToken = std::string(trimUsername(parsed->get("setup_token")));
  if (form.username.empty() || form.username.size() > adminUsernameMaxBytes ||
      form.password.size() > passwordMaxBytes) {
    writeAdminLoginPage(res, srv->baseURL, *setupMode, form.username, "Invalid username or password", 400, askToken);
    co_return;
  }
  if (*setupMode) {
    co_await setUpFirstAdmin(srv, std::move(setup), req, res, std::move(form));
  } else {
    co_await logIn(srv, req, res, std::move(form));
  }
}

}  // namespace

void writeAdminLoginPage(httpResponse& res, std::string_view baseURL, bool setup, std::string_view username,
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

httpHandler adminLoginPage(server& srv, std::shared_ptr<setupTokenBox> setup) {
  server* s = &srv;
  return [s, setup = std::move(setup)](httpRequest& req, httpResponse& res) {
    return serveAdminLogin(s, setup, req, res);
  };
}

}  // namespace qv
