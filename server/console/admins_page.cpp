// The list of administrators.
#include "console/admin_table.hpp"
#include "console/html_writer.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "database/admin_accounts.hpp"
#include "world/state.hpp"

#include <array>

namespace qv {

namespace {

constexpr std::array<std::string_view, 3> adminListHeaders = {"ID", "Username", "Actions"};

// Renders the table in two phases: every row is collected first, and the page is started only once
// that has succeeded, so a database error can still be answered as a plain 500 with no
// half-written page in front of it.
void serveAdminAccounts(server* srv, const pageRequest& req, pageResponse& res) {
  const auto db = srv->db;
  const auto work = [db]() -> result<std::vector<adminTableRow>> {
    std::vector<adminTableRow> rows;
    const error err = forEachAdmin(*db, [&rows](std::int64_t id, std::string username) {
      adminTableRow row;
      std::string shown(shownName(username));
      htmlWriter w(row.markup);
      w.print("<tr><td>{}</td><td>{}</td><td><a href='admin/admins/{}'>Change password</a></td></tr>", id, shown, id);
      // The values follow the order of adminListHeaders, so id 7 gives "7", the shown name and an
      // empty string under Actions. The name is moved here, which is why the markup above has to
      // be printed first.
      row.values = {std::to_string(id), std::move(shown), ""};
      rows.push_back(std::move(row));
    });
    if (err) return fail(err);
    return rows;
  };
  auto rows = work();
  if (!rows) {
    writePlainError(res, 500, rows.error().message());
    return;
  }
  adminPageStart(res, srv->baseURL, "Admin users", sectionAdmins);
  htmlWriter w(res.body);
  w.raw("<h1>Admin users</h1><p><a href='admin/admins/new'>Create admin</a></p>");
  // The notices depend on the query string alone, and only on the exact value "1".
  const formValues q = queryValues(req);
  if (q.get("saved") == "1") w.raw("<p role='status'>Password saved.</p>");
  if (q.get("created") == "1") w.raw("<p role='status'>Admin created.</p>");
  adminFilter(w, req);
  adminTable(w, req, adminListHeaders, std::move(*rows));
  adminPageEnd(res);
}

}  // namespace

page adminAccountsPage() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveAdminAccounts(&s, req, res); }};
}

}  // namespace qv
