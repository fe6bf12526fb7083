// The SQL console: any statements against the world database, on a
// connection of their own, shown as a table or as CSV.
#include "console/forms.hpp"
#include "console/html_writer.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "database/sql_console.hpp"
#include "world/state.hpp"

namespace qv {

namespace {

constexpr std::size_t sqlBodyLimit = 65536;

// Choosing a starter query fills the box; choosing an output shows the table
// or the CSV and hides the other.
constexpr std::string_view sqlScript = R"js(<script>
(function(){
  var preset=document.getElementById('preset'),query=document.getElementById('query');
  preset.addEventListener('change',function(){if(preset.value){query.value=preset.value;query.focus();}});
  var format=document.getElementById('format');
  if(format){format.addEventListener('change',function(){
    var csv=format.value==='csv';
    document.getElementById('result-table').hidden=csv;
    document.getElementById('result-csv').hidden=!csv;
  });}
})();
</script>)js";

// `outcome` has three states: null when nothing was run, a failed result, which shows its message,
// and a finished result. In each of them `query` goes back into the box, so that a statement can
// be corrected and run again.
void writeSQLPage(server* srv, pageResponse& res, std::string_view query, const result<sqlConsoleResult>* outcome) {
  adminPageStart(res, srv->baseURL, "SQL", sectionSQL);
  htmlWriter w(res.body);
  w.raw(
      "<h1>SQL</h1><p class='muted'>Direct database access. Live game state may overwrite edits; restart to reload "
      "it.</p>");
  w.raw(
      "<form method='post' action='admin/sql'><label>Starter query <select id='preset'>"
      "<option value=''>Choose...</option>");
  // The option's value is the whole statement, which the script copies into the box. The first
  // option has an empty value, so going back to it leaves the typed query alone.
  for (const auto& [label, text] : sqlConsoleStarters) w.print("<option value='{}'>{}</option>", text, label);
  w.print(
      "</select></label><label for='query'>Query</label><textarea id='query' name='query' rows='8' required "
      "spellcheck='false'>{}</textarea><p><button>Run query</button></p></form>",
      query);
  // The pointer must be tested first; `!*outcome` then asks the result whether the run failed.
  if (outcome && !*outcome) {
    w.print("<p role='alert' class='error'>{}</p>", outcome->error().message());
  } else if (outcome) {
    const sqlConsoleResult& r = **outcome;
    w.print("<p role='status'>Query completed. {} rows displayed{}.</p>", r.rows.size(),
            trustedHTML{r.limited ? " (output limited)" : ""});
    // This depends on columns, not rows: a SELECT that matches nothing still gets its header and
    // CSV, while a statement without columns shows just the status line. The script allows for the
    // missing output choice.
    if (r.hasColumns) {
      w.raw(
          "<label>Output<select id='format' aria-label='Output'><option value='table'>Table</option>"
          "<option value='csv'>CSV</option></select></label><div id='result-table'><table><thead><tr>");
      for (const auto& c : r.columns) w.print("<th>{}</th>", c);
      w.raw("</tr></thead><tbody>");
      for (const auto& row : r.rows) {
        w.raw("<tr>");
        for (const auto& v : row) w.print("<td>{}</td>", v);
        w.raw("</tr>");
      }
      // Table and CSV are both in the page, so switching needs no second run of the statements.
      // The CSV starts hidden to agree with the first output option, because the script acts only
      // on a change.
      w.print("</tbody></table></div><div id='result-csv' hidden><pre aria-label='CSV output'>{}</pre></div>",
              consoleCSV(r));
    }
  }
  // The script looks its elements up as soon as it runs, so it has to follow the form and the
  // result.
  w.raw(sqlScript);
  adminPageEnd(res);
}

void serveSQLPage(server* srv, const pageRequest& req, pageResponse& res) {
  if (req.method != "POST") {
    // A visit only offers the default query in the box; nothing runs until it is posted.
    writeSQLPage(srv, res, sqlConsoleDefaultQuery, nullptr);
    return;
  }
  auto form = requestForm(req, req.bodyError);
  if (!form) {
    writePlainError(res, 400, "Query is too large");
    return;
  }
  sqlConsoleRequest run;
  run.text = std::string(form->get("query"));
  if (srv->db) run.path = srv->db->path();
  // The console's own connection counts beside the handle's statements.
  run.queries = &srv->databaseQueries;
  const signal cancelled = req.cancelled;
  // A callback rather than a flag, so that the run can ask again while it is working whether the
  // request has been cancelled.
  run.cancelled = [cancelled] { return cancelled.closed(); };
  const auto work = [&run] { return runConsoleSQL(run); };
  auto outcome = work();
  // A failed statement is still answered with the full page, its message above the place of the
  // results.
  writeSQLPage(srv, res, run.text, &outcome);
}

}  // namespace

page sqlPage() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveSQLPage(&s, req, res); },
                   sqlBodyLimit};
}

}  // namespace qv
