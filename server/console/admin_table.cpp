/*
 * Turns the query string of a list request into a filtered, sorted and paged HTML table. The
 * functions read the parameters from the request anew, so no state is kept between calls.
 * adminTable drops the rows that miss the filter and hands the rest to renderAdminTable, which
 * picks a column, orders row indexes, then writes navigation, head, rows and end. Filtering has to
 * come before paging, since the page count follows from the rows that are left. The links in head
 * and navigation carry the query on with the sort or page changed.
 */
#include "console/admin_table.hpp"

#include "task/text.hpp"
#include "web/page.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace qv {

namespace {

// In some blocks the small letter lies at a fixed distance, in others capitals and small letters
// alternate. There parity tells the capital: 0x100 is even and becomes 0x101, while 0x139 is odd
// and becomes 0x13A. A rune outside the listed ranges comes back unchanged.
char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r == 0x130) return U'i';
  if (r == 0x178) return 0xFF;
  if ((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return (r % 2 == 0) ? r + 1 : r;
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF)) return (r % 2 == 0) ? r + 1 : r;
  if ((r >= 0x1E00 && r <= 0x1E95) || (r >= 0x1EA0 && r <= 0x1EFF)) return (r % 2 == 0) ? r + 1 : r;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

// Writes UTF-8: the lead byte shows the length, each further byte carries six bits. For example
// 0x430 takes two bytes, 0xC0 | 0x10 = 0xD0 and 0x80 | 0x30 = 0xB0.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Shared by adminSortColumn and adminTableHead, so a header shown without a link cannot be chosen
// by a typed `sort` value either. The match is exact, including case.
bool unsortable(std::string_view header) { return header.empty() || header == "Icon" || header == "Actions"; }

// The result is a view into `s`. Text of nothing but spaces gives an empty view, which adminTable
// takes as no filter.
std::string_view trimTableSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Folds ASCII letters only, enough for the fixed words of tableNumber. The sizes are compared
// first because std::equal reads as many characters of `b` as `a` has.
bool sameWordIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// A page number as a form value: optional sign and decimal digits in 64
// bits; anything else is 0.
std::int64_t tablePageNumber(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus, so it is removed here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // The differing data pointers show that a plus was removed. So "+-5" gives 0, while a plain "-5"
  // is parsed and later limited to page 1.
  if (digits.empty() || digits.front() == '+' || (digits.data() != text.data() && digits.front() == '-')) return 0;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A number past 64 bits also ends here, so an enormous page number leads to page 1, not to the
  // last page.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

std::string pageLinkQuery(const adminTableQuery& q, std::int64_t page) {
  // Works on a copy, since the Previous and Next links are both built from the same query.
  formValues v = q.query;
  v.set("page", std::to_string(page));
  return v.encode();
}

}  // namespace

// Filter and text sort both compare the results of this function, so both sides of a comparison
// must pass through it.
std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      text.remove_prefix(1);
      continue;
    }
    char32_t r = 0;
    const std::size_t n = decodeUTF8(text, r);
    // Bytes that do not decode are copied one at a time. Consuming one byte keeps the loop moving
    // and lets decoding resume at the next.
    if (n == 0) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    appendRune(out, lowerRune(r));
    text.remove_prefix(n);
  }
  return out;
}

// The syntax is checked by hand before std::from_chars converts, so that the accepted forms are
// exactly those below. "-0.5e2" gives -50 and ".5" gives 0.5, while "12 km", "1,000" and "0x10"
// are no numbers.
std::optional<double> tableNumber(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  // The sign is handled apart because std::from_chars refuses a plus. A second sign, as in "--5",
  // then fails for want of a digit.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (sameWordIgnoringCase(s, "inf") || sameWordIgnoringCase(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (sameWordIgnoringCase(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits with an optional fraction (at least one digit in all), then an
  // optional exponent with its own digits.
  std::size_t i = 0;
  // Counts digits on both sides of the point together, so "5." and ".5" pass but "." does not.
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    // Refuses "5e" and "5e+", of which std::from_chars would convert just the "5".
    if (expDigits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Out of the range of a double: not a number to the table either.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

adminTableQuery tableQueryOf(const pageRequest& req) {
  adminTableQuery q;
  q.query = queryValues(req);
  // The path goes into form actions and links as a relative address, hence without its slash.
  const std::string path = requestPath(req);
  q.path = path.starts_with('/') ? path.substr(1) : path;
  q.filter = std::string(q.query.get("q"));
  q.sort = std::string(q.query.get("sort"));
  q.descending = q.query.get("dir") == "desc";
  q.page = std::string(q.query.get("page"));
  return q;
}

void adminSortFields(htmlWriter& w, const pageRequest& req) {
  const formValues q = queryValues(req);
  w.print("<input type='hidden' name='sort' value='{}'>", q.get("sort"));
  w.print("<input type='hidden' name='dir' value='{}'>", q.get("dir"));
}

// A GET form replaces the query of its action with its own fields. The sort therefore travels in
// hidden fields, and `page` is left out so that a new filter starts at page 1.
void adminFilter(htmlWriter& w, const pageRequest& req) {
  const adminTableQuery q = tableQueryOf(req);
  w.print("<form method='get' action='{}'><label>Filter <input name='q' value='{}'></label>", q.path, q.filter);
  adminSortFields(w, req);
  w.print(" <button>Filter</button> <a href='{}'>Clear filter</a></form>", q.path);
}

adminPageRange adminPagination(htmlWriter& w, const pageRequest& req, std::size_t rows) {
  const adminTableQuery q = tableQueryOf(req);
  // Rounds up, and an empty list still has one page. 2,500 rows give (2500 + 999) / 1000 = 3
  // pages.
  const auto pages = static_cast<std::int64_t>(std::max<std::size_t>(1, (rows + adminPageSize - 1) / adminPageSize));
  const std::int64_t current = std::clamp<std::int64_t>(tablePageNumber(q.page), 1, pages);
  w.print("<p>{} matches. Page {} of {}. ", rows, current, pages);
  const std::pair<std::int64_t, std::string_view> links[] = {{current - 1, "Previous"}, {current + 1, "Next"}};
  for (const auto& [page, word] : links) {
    // Leaves out Previous on the first page and Next on the last.
    if (page < 1 || page > pages) continue;
    w.print("<a href='{}?{}'>{}</a> ", q.path, pageLinkQuery(q, page), word);
  }
  w.raw("</p>");
  const auto first = static_cast<std::size_t>(current - 1) * adminPageSize;
  // The last page may be short: page 3 of 2,500 rows is [2000, 2500). No rows give [0, 0).
  return {first, std::min(rows, static_cast<std::size_t>(current) * adminPageSize)};
}

void adminTable(htmlWriter& w, const pageRequest& req, std::span<const std::string_view> headers,
                std::vector<adminTableRow> rows) {
  // The needle is folded like the row text below, otherwise a capital in the filter would never
  // match.
  const std::string needle = lowerText(trimTableSpace(queryValues(req).get("q")));
  if (!needle.empty()) {
    std::string joined;
    std::erase_if(rows, [&](const adminTableRow& row) {
      joined.clear();
      // Joining lets a filter span neighbouring columns: the values "7" and "Bob" become "7 Bob",
      // which "7 b" finds.
      for (std::size_t i = 0; i < row.values.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += row.values[i];
      }
      return lowerText(joined).find(needle) == std::string::npos;
    });
  }
  // The stated string_view return type spares a copy of each sort key. The views stay valid
  // because `rows` lives until this function returns.
  renderAdminTable<adminTableRow>(
      w, req, headers,
      [](const adminTableRow& row, std::size_t column) -> std::string_view { return row.values[column]; },
      [](htmlWriter& out, const adminTableRow& row) { out.raw(row.markup); }, std::span<const adminTableRow>(rows));
}

namespace detail {

// Without a result, renderAdminTable keeps the rows in the order it was given. If two headers had
// the same text, the first would be taken.
std::optional<std::size_t> adminSortColumn(const adminTableQuery& q, std::span<const std::string_view> headers) {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i] != q.sort) continue;
    if (unsortable(headers[i])) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

// Returns row indexes, not keys, so the caller can leave its rows where they are.
std::vector<std::size_t> adminSortOrder(std::span<const std::string_view> keys, bool descending) {
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<double> numbers;
  numbers.reserve(keys.size());
  for (const std::string_view k : keys) {
    const auto n = tableNumber(k);
    // One key that is no number, even an empty one, leaves `numbers` short and sends the whole
    // column to the text sort. There "10" comes before "9".
    if (!n) break;
    numbers.push_back(*n);
  }
  if (numbers.size() == keys.size()) {
    // Not-a-number before every number, and equal to another not-a-number.
    const auto compare = [&](std::size_t a, std::size_t b) {
      const double x = numbers[a];
      const double y = numbers[b];
      // A plain < would make not-a-number equal to every number, which is no consistent order and
      // would break the sort's precondition.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(y) ? (std::isnan(x) ? 0 : 1) : -1;
      return x < y ? -1 : (x > y ? 1 : 0);
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return descending ? compare(b, a) < 0 : compare(a, b) < 0; });
    return order;
  }
  std::vector<std::string> lowered;
  lowered.reserve(keys.size());
  // Lowered once per key here, not again in every comparison.
  for (const std::string_view k : keys) lowered.push_back(lowerText(k));
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return descending ? lowered[b] < lowered[a] : lowered[a] < lowered[b];
  });
  return order;
}

void adminTableHead(htmlWriter& w, const adminTableQuery& q, std::span<const std::string_view> headers,
                    std::optional<std::size_t> sorted) {
  w.raw("<table><thead><tr>");
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string_view header = headers[i];
    if (unsortable(header)) {
      w.print("<th>{}</th>", header);
      continue;
    }
    const bool current = sorted == i;
    formValues link = q.query;
    // A new order moves the rows to other pages, so the old page number is dropped.
    link.remove("page");
    link.set("sort", std::string(header));
    // Only the column now sorted ascending links to descending. A click on another column, or on
    // one sorted descending, asks for ascending.
    link.set("dir", current && !q.descending ? "desc" : "asc");
    const std::string_view state = !current ? "none" : (q.descending ? "descending" : "ascending");
    const std::string_view mark = !current ? "" : (q.descending ? " [desc]" : " [asc]");
    w.print("<th aria-sort='{}'><a href='{}?{}'>{}{}</a></th>", state, q.path, link.encode(), header, mark);
  }
  w.raw("</tr></thead><tbody>");
}

// `rows` is the count over all pages after filtering, so the notice appears for an empty result,
// and `columns` stretches it over the full width.
void adminTableEnd(htmlWriter& w, std::size_t rows, std::size_t columns) {
  if (rows == 0) w.print("<tr><td colspan='{}'>No matches.</td></tr>", columns);
  w.raw("</tbody></table>");
}

}  // namespace detail

}  // namespace qv
