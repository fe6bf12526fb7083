// The table engine: filter, numeric and text sorts, stability, pages and
// the links that keep a view.
#include "console/admin_table.hpp"
#include "web/owner_http.hpp"

#include "../web/serve.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace qv {
namespace {

// Renders small tables through adminTable and reads the resulting HTML back, so sorting, filtering
// and paging are judged by what a browser would get. tableRow builds a row with its markup and the
// values used for sorting and filtering, render passes the rows with a request made from a target,
// and shownRows picks the "name|count" marks out of the body in order. The filter form and the two
// text helpers, tableNumber and lowerText, are tested directly.
constexpr std::array<std::string_view, 3> tableHeaders = {"Name", "Count", "Actions"};

adminTableRow tableRow(std::string name, std::string count, std::string extra = "") {
  adminTableRow r;
  // The markup has to be built first, because the next line moves both strings away.
  r.markup = "<tr><td>" + name + "|" + count + "</td></tr>";
  r.values = {std::move(name), std::move(count), ""};
  // A fourth value lies beyond the three headers: the filter can find it, but no column or markup
  // shows it.
  if (!extra.empty()) r.values.push_back(std::move(extra));
  return r;
}

// Takes the rows by value, so a test can render the same list several times and start from the
// original order each time.
std::string render(std::string target, std::vector<adminTableRow> rows) {
  const pageRequest req = pageOf(testing::makeRequest("GET", std::move(target)));
  std::string out;
  htmlWriter w(out);
  adminTable(w, req, tableHeaders, std::move(rows));
  return out;
}

// The rows' "name|count" marks in the order written.
std::vector<std::string> shownRows(const std::string& html) {
  std::vector<std::string> out;
  // The "No matches." row opens with a colspan attribute, so this search passes over it and an
  // empty result gives an empty list.
  for (std::size_t at = html.find("<tr><td>"); at != std::string::npos; at = html.find("<tr><td>", at + 1)) {
    const auto begin = at + 8;
    out.push_back(html.substr(begin, html.find("</td>", begin) - begin));
  }
  return out;
}

TEST(AdminTable, SortsNumericColumnsByValueAndFallsBackToTextWhenOneValueIsNoNumber) {
  struct sortCase {
    std::vector<std::string> counts;
    std::string query;
    std::vector<std::string> want;
  };
  // One value that is no number turns the whole column to text, where "10" and "100" come before
  // "9". NaN counts as a number and sorts below -Inf, and its two spellings are equal, so they
  // keep the given order.
  const std::vector<sortCase> cases = {
      {{"10", "9", "100"}, "?sort=Count", {"a|9", "a|10", "a|100"}},
      {{"10", "9", "100"}, "?sort=Count&dir=desc", {"a|100", "a|10", "a|9"}},
      {{"10", "-", "100", "9"}, "?sort=Count", {"a|-", "a|10", "a|100", "a|9"}},
      {{"1e3", "+5", "-2.5", ".5"}, "?sort=Count", {"a|-2.5", "a|.5", "a|+5", "a|1e3"}},
      {{"3", "NaN", "-Inf", "nan"}, "?sort=Count", {"a|NaN", "a|nan", "a|-Inf", "a|3"}},
      {{"3", "NaN", "-Inf"}, "?sort=Count&dir=desc", {"a|3", "a|-Inf", "a|NaN"}},
      {{"2", "", "1"}, "?sort=Count", {"a|", "a|1", "a|2"}},  // an empty text is no number
      // No such header, or one that cannot be sorted: the given order.
      {{"2", "1"}, "?sort=count", {"a|2", "a|1"}},
      {{"2", "1"}, "?sort=Actions", {"a|2", "a|1"}},
  };
  for (const auto& c : cases) {
    std::vector<adminTableRow> rows;
    // All rows share the name "a", so the order seen depends on the count alone.
    for (const auto& n : c.counts) rows.push_back(tableRow("a", n));
    EXPECT_EQ(shownRows(render("/admin/list" + c.query, std::move(rows))), c.want) << c.query;
  }
}

TEST(AdminTable, TextSortIgnoresCaseAndEqualKeysKeepTheirOrderBothWays) {
  std::vector<adminTableRow> rows = {tableRow("b", "1"), tableRow("A", "2"),     tableRow("B", "3"),
                                     tableRow("a", "4"), tableRow("Émile", "5"), tableRow("émile", "6")};
  EXPECT_EQ(shownRows(render("/admin/list?sort=Name", rows)),
            (std::vector<std::string>{"A|2", "a|4", "b|1", "B|3", "Émile|5", "émile|6"}));
  // Descending reverses the groups but not the rows within them: b|1 still precedes B|3, which
  // simply reversing the ascending list would not give.
  EXPECT_EQ(shownRows(render("/admin/list?sort=Name&dir=desc", rows)),
            (std::vector<std::string>{"Émile|5", "émile|6", "b|1", "B|3", "A|2", "a|4"}));
}

TEST(AdminTable, TheFilterIgnoresCaseAndSpaceAndSpansNeighbouringColumns) {
  const std::vector<adminTableRow> rows = {tableRow("Alpha", "12"), tableRow("Beta", "7", "hidden Extra"),
                                           tableRow("ÄRGER", "3")};
  EXPECT_EQ(shownRows(render("/admin/list?q=++ALP++", rows)), std::vector<std::string>{"Alpha|12"});
  // The match runs from the end of "Alpha" over a space into "12", so neighbouring values are
  // searched as one text.
  EXPECT_EQ(shownRows(render("/admin/list?q=ha+12", rows)), std::vector<std::string>{"Alpha|12"});
  EXPECT_EQ(shownRows(render("/admin/list?q=extra", rows)), std::vector<std::string>{"Beta|7"});
  // %C3%A4 is ä in UTF-8, so ignoring case has to work beyond ASCII to find ÄRGER.
  EXPECT_EQ(shownRows(render("/admin/list?q=%C3%A4rg", rows)), std::vector<std::string>{"ÄRGER|3"});
  const std::string none = render("/admin/list?q=zzz", rows);
  EXPECT_TRUE(shownRows(none).empty());
  EXPECT_NE(none.find("<tr><td colspan='3'>No matches.</td></tr>"), std::string::npos);
  EXPECT_NE(none.find("<p>0 matches. Page 1 of 1. </p><table>"), std::string::npos);
  // The count paragraph stands both before and after the table, even when nothing matches.
  EXPECT_TRUE(none.ends_with("</tbody></table><p>0 matches. Page 1 of 1. </p>")) << none;
}

TEST(AdminTable, PagesHoldAThousandRowsAndOddPageNumbersShowTheFirstOrLast) {
  std::vector<adminTableRow> rows;
  for (int i = 0; i < 1001; ++i) rows.push_back(tableRow("n" + std::to_string(i), std::to_string(i)));
  struct pageCase {
    std::string page;
    std::size_t rows;
    std::string paragraph;
  };
  // The twenty-digit page does not fit a 64-bit integer and falls back to page 1 like "abc", while
  // 7 is readable but too large and is cut to the last page. Every name contains "n", so the
  // filter keeps all 1001 rows and shows that the links carry it along.
  const std::vector<pageCase> cases = {
      {"", 1000, "<p>1001 matches. Page 1 of 2. <a href='admin/list?page=2&amp;q=n'>Next</a> </p>"},
      {"&page=0", 1000, "Page 1 of 2."},
      {"&page=-1", 1000, "Page 1 of 2."},
      {"&page=abc", 1000, "Page 1 of 2."},
      {"&page=99999999999999999999", 1000, "Page 1 of 2."},
      {"&page=2", 1, "<p>1001 matches. Page 2 of 2. <a href='admin/list?page=1&amp;q=n'>Previous</a> </p>"},
      {"&page=7", 1, "Page 2 of 2."},
  };
  for (const auto& c : cases) {
    const std::string html = render("/admin/list?q=n" + c.page, rows);
    EXPECT_EQ(shownRows(html).size(), c.rows) << c.page;
    EXPECT_NE(html.find(c.paragraph), std::string::npos) << c.page;
  }
  // Exactly 1000 rows must still make one page, with no empty second one and no Next link.
  rows.pop_back();
  const std::string one = render("/admin/list", rows);
  EXPECT_NE(one.find("<p>1000 matches. Page 1 of 1. </p>"), std::string::npos);
}

TEST(AdminTable, HeaderLinksKeepOtherParametersDropThePageAndReverseTheCurrentSort) {
  // Parameters appear in the links in alphabetical order and escaped again. The unrelated `zone`
  // is kept, while `page` is dropped because its number means nothing once the order changes.
  const std::string html =
      render("/admin/list?q=a%27b&zone=4&page=2&sort=Name", {tableRow("a'b", "1"), tableRow("a'b", "2")});
  EXPECT_NE(html.find("<th aria-sort='ascending'><a href='admin/list?dir=desc&amp;q=a%27b&amp;sort=Name&amp;zone=4'>"
                      "Name [asc]</a></th>"),
            std::string::npos)
      << html;
  // A column that is not the current sort offers ascending first, and Actions has no link at all.
  EXPECT_NE(html.find("<th aria-sort='none'><a href='admin/list?dir=asc&amp;q=a%27b&amp;sort=Count&amp;zone=4'>"
                      "Count</a></th><th>Actions</th>"),
            std::string::npos)
      << html;
  const std::string desc = render("/admin/list?sort=Name&dir=desc", {tableRow("x", "1")});
  EXPECT_NE(desc.find("<th aria-sort='descending'><a href='admin/list?dir=asc&amp;sort=Name'>Name [desc]</a>"),
            std::string::npos)
      << desc;
}

TEST(AdminTable, TheFilterFormKeepsTheSortAndEscapesTheQuery) {
  const pageRequest req = pageOf(testing::makeRequest("GET", "/admin/list?q=%3Cb%3E&sort=Name&page=3"));
  std::string out;
  htmlWriter w(out);
  adminFilter(w, req);
  // Page 3 is missing from the form, so a new filter starts at the first page. `dir` is written
  // even though the request has none, with an empty value.
  EXPECT_EQ(out,
            "<form method='get' action='admin/list'><label>Filter <input name='q' value='&lt;b&gt;'></label>"
            "<input type='hidden' name='sort' value='Name'><input type='hidden' name='dir' value=''>"
            " <button>Filter</button> <a href='admin/list'>Clear filter</a></form>");
}

TEST(AdminTable, NumbersAndLowerCase) {
  EXPECT_EQ(tableNumber("1e+06"), 1e6);
  EXPECT_EQ(tableNumber("-Infinity"), -INFINITY);
  // The whole text must be a number, without spaces, hex or separators. 1e999 exceeds the range of
  // a double and is refused, although a written infinity is accepted.
  for (const std::string_view no : {"", "-", "1e", "e5", "0x10", "1_000", " 1", "1 ", "1e999", "."}) {
    EXPECT_FALSE(tableNumber(no)) << no;
  }
  // The last byte is not valid UTF-8 and must come through unchanged, and İ becomes a plain i, so
  // the result can be shorter than the input.
  EXPECT_EQ(lowerText("ÀÉÎ ΑΩ ЖЯ İ AbC\xff"), "àéî αω жя i abc\xff");
}

}  // namespace
}  // namespace qv
