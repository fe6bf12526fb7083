#pragma once
// The table engine of console lists: one free-text filter, a sort by any
// column the user clicks, and pages of 1,000 rows, all driven by the query
// string (`q`, `sort`, `dir`, `page`) so that every view of a list is a plain
// link.
//
// A list page builds every row in memory and calls, in order:
//   adminFilter(w, req);                       // the filter form
//   adminTable(w, req, headers, rows);         // filter, sort, page, write
// A page whose rows are not adminTableRow (a catalog of templates) calls
// renderAdminTable with a value function and a write function; a page that
// pages a list of its own calls adminPagination alone.
//
// Headers are fixed texts of the program. A header that is empty, "Icon" or
// "Actions" cannot be sorted; every other header is also the `sort` value that
// selects it. Rows hold at least one value per header; the engine never
// trims, converts or escapes values or markup.
#include "console/forms.hpp"
#include "console/html_writer.hpp"
#include "web/page.hpp"

#include <cstddef>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qv {

inline constexpr std::size_t adminPageSize = 1000;

// One row of a console table: its texts (one per column in column order, used
// for sorting and filtering; further values after the last column are only
// searched by the filter) and its complete, already escaped "<tr>" markup.
struct adminTableRow {
  std::vector<std::string> values;
  std::string markup;
};

// The request's table parameters, each its first value ("" when absent).
struct adminTableQuery {
  formValues query;  // the whole query, for links that keep the page's own filters
  std::string path;  // the page's own path: the request path without its leading "/"
  std::string filter;
  std::string sort;
  bool descending = false;
  std::string page;
};
adminTableQuery tableQueryOf(const pageRequest& req);

// Lower case for filtering and text sorting: the letters of Latin (with its
// supplements and extensions), Greek, Cyrillic and the full-width forms, as
// the Unicode case tables map them; other bytes stay as they are.
std::string lowerText(std::string_view text);

// Whether `text` is a number to a numeric column: decimal notation with
// optional sign, fraction and exponent, or the words for infinity and
// not-a-number (any case); the value when it is.
std::optional<double> tableNumber(std::string_view text);

// The filter form: the text field `q`, the hidden sort fields, "Filter" and
// "Clear filter" (the page's own path without any parameter).
void adminFilter(htmlWriter& w, const pageRequest& req);
// The hidden `sort` and `dir` fields, always both (empty when absent), for
// forms of a page's own that must keep the table's order.
void adminSortFields(htmlWriter& w, const pageRequest& req);

// The page navigation paragraph ("N matches. Page P of T." with Previous and
// Next links); answers the half-open range [first, end) of rows of the
// current page. `page` that is not a number counts as page 1; it is limited
// to the pages there are.
struct adminPageRange {
  std::size_t first = 0;
  std::size_t end = 0;
};
adminPageRange adminPagination(htmlWriter& w, const pageRequest& req, std::size_t rows);

// Filters `rows` by `q` (trimmed, lower-cased, a substring of the lower-cased
// values joined by single spaces; order kept) and writes the rest with
// renderAdminTable.
void adminTable(htmlWriter& w, const pageRequest& req, std::span<const std::string_view> headers,
                std::vector<adminTableRow> rows);

namespace detail {
// The sort column chosen by the query (none for an unknown or unsortable header).
std::optional<std::size_t> adminSortColumn(const adminTableQuery& q, std::span<const std::string_view> headers);
// The stable order of rows by their keys: numeric when every key is a number,
// else by lower-cased text; inverted when descending.
std::vector<std::size_t> adminSortOrder(std::span<const std::string_view> keys, bool descending);
void adminTableHead(htmlWriter& w, const adminTableQuery& q, std::span<const std::string_view> headers,
                    std::optional<std::size_t> sorted);
void adminTableEnd(htmlWriter& w, std::size_t rows, std::size_t columns);
}  // namespace detail

// Sorts, pages and writes a table of any rows: `valueOf(row, column)` gives a
// row's text in a column (a std::string or a view that outlives the call),
// `writeRow(w, row)` writes the row's "<tr>". Writes, in order: the page
// navigation, the header row (sortable headers as links that set `sort`,
// `dir` and drop `page`; "aria-sort" on each), the rows of the current page,
// "No matches." when there are none, and the page navigation again.
template <typename Row, typename ValueOf, typename WriteRow>
void renderAdminTable(htmlWriter& w, const pageRequest& req, std::span<const std::string_view> headers, ValueOf valueOf,
                      WriteRow writeRow, std::span<const Row> rows) {
  const adminTableQuery q = tableQueryOf(req);
  const std::optional<std::size_t> column = detail::adminSortColumn(q, headers);
  std::vector<std::size_t> order;
  if (column) {
    using key = std::decay_t<std::invoke_result_t<ValueOf, const Row&, std::size_t>>;
    std::vector<key> keys;
    keys.reserve(rows.size());
    for (const Row& row : rows) keys.push_back(valueOf(row, *column));
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    order = detail::adminSortOrder(views, q.descending);
  } else {
    order.resize(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
  }
  const adminPageRange range = adminPagination(w, req, rows.size());
  detail::adminTableHead(w, q, headers, column);
  for (std::size_t i = range.first; i < range.end; ++i) writeRow(w, rows[order[i]]);
  detail::adminTableEnd(w, rows.size(), headers.size());
  (void)adminPagination(w, req, rows.size());
}

}  // namespace qv
