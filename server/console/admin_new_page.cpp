// Creating another administrator.
#include "console/console_auth.hpp"
#include "console/forms.hpp"
#include "console/html_writer.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "database/admin_accounts.hpp"
#include "web/page.hpp"
#include "world/state.hpp"

namespace qv {

namespace {

// The limits in the markup only guide the browser, and serveCreateAdmin checks the lengths again.
// The two can disagree: maxlength counts UTF-16 units, the server counts the bytes of the
// username.
void writeCreateAdminForm(server* srv, pageResponse& res) {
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

// The first half: the form's checks; the second half stores the new
// administrator with the derived key.
std::optional<passwordStep> serveCreateAdmin(server* srv, const pageRequest& req, pageResponse& res) {
  // Any method other than POST gets the empty form. Here and below, nullopt means the response is
  // already written and no key is to be derived.
  if (req.method != "POST") {
    writeCreateAdminForm(srv, res);
    return std::nullopt;
  }
  const auto form = requestForm(req, req.bodyError);
  if (!form) {
    writePlainError(res, 400, "Invalid form");
    return std::nullopt;
  }
  // Trimmed before the checks, so a name of nothing but spaces counts as empty. The password is
  // taken exactly as typed.
  std::string username(trimUsername(form->get("username")));
  std::string password(form->get("password"));
  // The upper limits count bytes, the minimum below counts runes: five letters "é" are ten bytes
  // but five runes.
  if (username.empty() || username.size() > adminUsernameMaxBytes || password.size() > passwordMaxBytes) {
    writePlainError(res, 400, "Invalid username or password");
    return std::nullopt;
  }
  if (passwordRunes(password) < passwordMinRunes) {
    writePlainError(res, 400, passwordRuleText);
    return std::nullopt;
  }
  auto salt = newPasswordSalt();
  if (!salt) {
    writePlainError(res, 500, salt.error().message());
    return std::nullopt;
  }
  // The form and the locals are gone when the second half runs, so the lambda owns its username
  // and salt. It receives the derived key, not the password.
  return passwordStep{std::move(password), *salt, std::string(hashingBusyText),
                      [username = std::move(username), salt = *salt](server& s, const pageRequest& r, pageResponse& out,
                                                                     const passwordKey& key) {
                        // The insert itself reports a taken name as false, apart from a database
                        // error. A lookup before the key derivation would not do, as another
                        // request could take the name in between.
                        auto inserted = insertAdmin(*s.db, username, salt, key);
                        if (!inserted) {
                          writePlainError(out, 500, inserted.error().message());
                          return;
                        }
                        if (!*inserted) {
                          writePlainError(out, 409, "Username already exists");
                          return;
                        }
                        // A 303 makes the browser fetch the list with GET, so a reload does not
                        // send the form again.
                        writeRedirect(r, out, s.baseURL + "admin/admins?created=1", 303);
                      }};
}

}  // namespace

page createAdminPage() {
  return passwordPage{
      [](server& s, const pageRequest& req, pageResponse& res) { return serveCreateAdmin(&s, req, res); },
      consoleFormLimit};
}

}  // namespace qv
