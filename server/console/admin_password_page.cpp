// A new password for an administrator (one's own, or another's).
#include "console/console_auth.hpp"
#include "console/forms.hpp"
#include "console/html_writer.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "database/admin_accounts.hpp"
#include "web/admin_session.hpp"
#include "web/page.hpp"
#include "world/state.hpp"

#include <charconv>

namespace qv {

namespace {

// {admin}: a decimal 64-bit number above zero.
std::optional<std::int64_t> adminIDOf(std::string_view text) {
  // std::from_chars accepts a leading minus, so the first character must be a digit.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  // The whole text must be consumed: "12x" stops at the x and is refused, as are "0" and a number
  // past 64 bits, while "007" gives 7.
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

// The lookup has two layers: a failed query answers 500, a query that finds no such administrator
// answers 404. Both are settled before the page starts, so an error is never mixed into
// half-written markup.
void showChangeAdminPassword(server* srv, pageResponse& res, std::int64_t id) {
  const auto db = srv->db;
  const auto work = [db, id] { return adminUsername(*db, id); };
  auto name = work();
  if (!name) {
    writePlainError(res, 500, name.error().message());
    return;
  }
  if (!*name) {
    writeNotFound(res);
    return;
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

// Runs the checks before the key derivation and returns the step that stores the result. The id is
// checked before the method, so a malformed one answers 400 for the form and for the save alike.
// Whether the administrator exists is left to the update when saving.
std::optional<passwordStep> serveChangeAdminPassword(server* srv, const pageRequest& req, pageResponse& res) {
  const auto id = adminIDOf(req.pathValue("admin"));
  if (!id) {
    writePlainError(res, 400, "Invalid administrator");
    return std::nullopt;
  }
  if (req.method != "POST") {
    showChangeAdminPassword(srv, res, *id);
    return std::nullopt;
  }
  const auto form = requestForm(req, req.bodyError);
  if (!form) {
    writePlainError(res, 400, "Invalid form");
    return std::nullopt;
  }
  std::string password(form->get("password"));
  if (!newPasswordAllowed(password)) {
    writePlainError(res, 400, passwordRuleText);
    return std::nullopt;
  }
  auto salt = newPasswordSalt();
  if (!salt) {
    writePlainError(res, 500, salt.error().message());
    return std::nullopt;
  }
  // The step outlives this call, so the id and salt are captured by value. The salt stored must be
  // the one the key was derived with.
  return passwordStep{
      std::move(password), *salt, std::string(hashingBusyText),
      [admin = *id, salt = *salt](server& s, const pageRequest& r, pageResponse& out, const passwordKey& key) {
        // The session that asks keeps going; every other session of that
        // administrator ends with the change.
        std::optional<sessionTokenDigest> keep;
        // Without the cookie, keep stays empty and no session is named as the one to spare. The
        // token is passed on as its digest.
        if (const auto token = requestCookie(r, adminCookieName)) keep = sessionTokenHash(*token);
        auto changed = setAdminPassword(*s.db, admin, salt, key, keep);
        if (!changed) {
          writePlainError(out, 500, changed.error().message());
          return;
        }
        // No administrator has this id, for instance because it was removed after the form was
        // shown.
        if (!*changed) {
          writeNotFound(out);
          return;
        }
        // Answering with 303 turns the POST into a GET of the list, so reloading that page does
        // not save again.
        writeRedirect(r, out, s.baseURL + "admin/admins?saved=1", 303);
      }};
}

}  // namespace

// GET and POST share this page; the first half tells them apart and hands a passwordStep on only
// for a valid POST.
page changeAdminPasswordPage() {
  return passwordPage{
      [](server& s, const pageRequest& req, pageResponse& res) { return serveChangeAdminPassword(&s, req, res); },
      consoleFormLimit};
}

}  // namespace qv
