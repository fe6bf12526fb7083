// Console forms and table queries. The first byte picks the input's use:
// even, a form body (login, administrator and password forms) that must
// survive its own encoding; odd, the query string of a list page, whose
// table must echo the filter escaped and page within its rows.
#include "fuzz_targets.hpp"

#include "console/admin_table.hpp"
#include "console/console_auth.hpp"
#include "console/forms.hpp"

#include <array>
#include <cstdlib>
#include <string>

namespace qv {

namespace {

void checkFormBody(std::string_view body) {
  const auto form = formValues::parse(body, true);
  const auto lenient = formValues::parse(body);
  if (!lenient) std::abort();  // the lenient parse never fails
  if (!form) return;
  // What a form says survives being written as a link.
  const auto again = formValues::parse(form->encode(), true);
  if (!again) std::abort();
  for (const char* key : {"username", "password", "password_confirm", "setup_token", "query", "q", "sort", "dir"}) {
    if (form->get(key) != again->get(key)) std::abort();
  }
  const std::string_view name = trimUsername(form->get("username"));
  if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) std::abort();
  const std::string_view password = form->get("password");
  if (newPasswordAllowed(password) && (password.size() > passwordMaxBytes || passwordRunes(password) < 5)) std::abort();
}

void checkTableQuery(std::string_view query) {
  pageRequest req;
  req.method = "GET";
  req.target = "/admin/list?" + std::string(query);
  static constexpr std::array<std::string_view, 3> headers = {"Name", "Count", "Actions"};
  std::vector<adminTableRow> rows;
  for (int i = 0; i < 1003; ++i) {
    adminTableRow r;
    r.values = {"n<" + std::to_string(i % 7), i % 5 == 0 ? "-" : std::to_string(i % 11), ""};
    r.markup = "<tr></tr>";
    rows.push_back(std::move(r));
  }
  std::string out;
  htmlWriter w(out);
  adminFilter(w, req);
  const formValues q = queryValues(req);
  if (out.find("value='" + htmlEscape(q.get("q")) + "'") == std::string::npos) std::abort();
  out.clear();
  const adminPageRange range = adminPagination(w, req, rows.size());
  if (range.first > range.end || range.end > rows.size() || range.end - range.first > adminPageSize) std::abort();
  out.clear();
  adminTable(w, req, headers, rows);
  std::size_t shown = 0;
  for (auto at = out.find("<tr></tr>"); at != std::string::npos; at = out.find("<tr></tr>", at + 1)) ++shown;
  if (shown > adminPageSize) std::abort();
  // Links carry the query percent-encoded: no markup character inside one.
  for (auto at = out.find("href='"); at != std::string::npos; at = out.find("href='", at + 1)) {
    const auto end = out.find('\'', at + 6);
    if (end == std::string::npos) std::abort();
    if (out.substr(at + 6, end - at - 6).find_first_of("<>\" ") != std::string::npos) std::abort();
  }
}

}  // namespace

int fuzzAdminForms(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    checkFormBody(text);
  } else {
    checkTableQuery(text);
  }
  return 0;
}

}  // namespace qv
