/*
 * Turns time values into stored text and back. Writing splits an instant into UTC calendar fields
 * and prints them; reading walks the text with a cursor, collects the same fields and an offset,
 * and lets assemble check them and build the instant. Both parsers share readDateTime and
 * assemble, so they differ only in the separator and the offset syntax. The zero time is special:
 * the database form writes it as year 1, while formatRFC3339 prints wallTime{} as the 1970
 * instant.
 */
#include "database/value_forms.hpp"

#include "task/text.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdint>

namespace qv {
namespace {

using namespace std::chrono;

// The instant that stands for the zero time of the stored forms.
constexpr std::int64_t zeroYear = 1;

// Filled by split these are UTC fields; filled by readDateTime they are the text's local fields,
// unchecked until assemble.
struct civil {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};

civil split(wallTime t) {
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor, not truncation, keeps the time of day positive before 1970: one second before the epoch
  // is 1969-12-31 23:59:59.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ns - day};
  civil c;
  c.year = int(ymd.year());
  c.month = unsigned(ymd.month());
  c.day = unsigned(ymd.day());
  c.hour = unsigned(hms.hours().count());
  c.minute = unsigned(hms.minutes().count());
  c.second = unsigned(hms.seconds().count());
  c.nanos = hms.subseconds().count();
  return c;
}

std::string fraction(std::int64_t nanos) {
  // Without this early return a zero fraction would end up as a lone point.
  if (nanos == 0) return "";
  // Padding to nine digits keeps leading zeros: 5000000 becomes ".005000000" and then ".005". The
  // point itself ends the trimming.
  std::string f = fmt::format(".{:09d}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

// A small cursor over the text being parsed.
struct reader {
  std::string_view s;
  std::size_t pos = 0;
  // Reads exactly n digits. The position moves only on success, though `out` may already be
  // overwritten on failure.
  bool digits(int n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  }
  // Consumes the character only on a match, so callers can try one alternative after another.
  bool lit(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // A missing fraction counts as success with 0. Digits after the ninth are consumed but dropped,
  // without rounding. For ".25", nanos is 25 after two digits and is then multiplied by ten seven
  // times, giving 250000000.
  bool frac(std::int64_t& nanos) {
    nanos = 0;
    if (!lit('.')) return true;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return false;
    for (int i = n; i < 9; ++i) nanos *= 10;
    return true;
  }
  bool end() const { return pos == s.size(); }
};

// Date and time "YYYY-MM-DD?hh:mm:ss[.f]" with `sep` between them.
bool readDateTime(reader& r, char sep, civil& c) {
  int y, mo, d, h, mi, se;
  if (!r.digits(4, y) || !r.lit('-') || !r.digits(2, mo) || !r.lit('-') || !r.digits(2, d) || !r.lit(sep) ||
      !r.digits(2, h) || !r.lit(':') || !r.digits(2, mi) || !r.lit(':') || !r.digits(2, se) || !r.frac(c.nanos))
    return false;
  c.year = y;
  c.month = unsigned(mo);
  c.day = unsigned(d);
  c.hour = unsigned(h);
  c.minute = unsigned(mi);
  c.second = unsigned(se);
  return true;
}

// Subtracting the offset gives UTC: 12:00:00 at +0200 is 10:00:00.
result<wallTime> assemble(const civil& c, int offsetSeconds, std::string_view text) {
  const year_month_day ymd{year(c.year), month(c.month), day(c.day)};
  // Refuses dates such as 30 February, and also second 60, so a leap second cannot be read.
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59) return fail(errorf("invalid time {}", quote(text)));
  // Whole seconds first (they cover year 1), then the range of the time type.
  const std::int64_t secs = std::int64_t(sys_days(ymd).time_since_epoch().count()) * 86400 + c.hour * 3600 +
                            c.minute * 60 + c.second - offsetSeconds;
  // Has to come before the range check, which year 1 would fail. Only offset 0 is recognised as
  // the zero time.
  if (c.year == zeroYear && c.month == 1 && c.day == 1 && c.hour == 0 && c.minute == 0 && c.second == 0 &&
      c.nanos == 0 && offsetSeconds == 0)
    return wallTime{};
  // The limit is 9223372035 seconds. Taking one second off leaves room to add up to 999999999
  // nanoseconds without overflow.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > limit || secs < -limit) return fail(errorf("time {} is out of range", quote(text)));
  return wallTime(duration_cast<wallTime::duration>(nanoseconds(secs * 1'000'000'000 + c.nanos)));
}

}  // namespace

std::string formatDatabaseTime(wallTime t) {
  // Tested before split, which would print this value as 1970-01-01.
  if (t == wallTime{}) return "0001-01-01 00:00:00 +0000 UTC";
  const civil c = split(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} +0000 UTC", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, fraction(c.nanos));
}

result<wallTime> parseDatabaseTime(std::string_view text) {
  reader r{text};
  civil c;
  if (!readDateTime(r, ' ', c)) return fail(errorf("invalid time {}", quote(text)));
  int offset = 0;
  // A space after the time selects the longer form; otherwise the offset must follow directly.
  if (r.lit(' ')) {
    // " +hhmm ZONE[ m=...]"
    const bool neg = r.pos < text.size() && text[r.pos] == '-';
    int oh, om;
    // The sign was peeked at above because lit moves past it here.
    if (!(r.lit('+') || r.lit('-')) || !r.digits(2, oh) || !r.digits(2, om) || !r.lit(' '))
      return fail(errorf("invalid time {}", quote(text)));
    // The zone name is skipped without being interpreted; only the numeric offset counts. What
    // follows it must be an "m=" note.
    const std::size_t zoneEnd = text.find(' ', r.pos);
    const std::string_view rest = zoneEnd == std::string_view::npos ? std::string_view() : text.substr(zoneEnd + 1);
    if (r.pos == text.size() || (zoneEnd != std::string_view::npos && !rest.starts_with("m=")))
      return fail(errorf("invalid time {}", quote(text)));
    // For "-0330" this is -(3 * 3600 + 30 * 60) = -12600 seconds.
    offset = (neg ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    // "+hh:mm" right after the time.
    const bool neg = r.pos < text.size() && text[r.pos] == '-';
    int oh, om;
    if (!(r.lit('+') || r.lit('-')) || !r.digits(2, oh) || !r.lit(':') || !r.digits(2, om) || !r.end())
      return fail(errorf("invalid time {}", quote(text)));
    offset = (neg ? -1 : 1) * (oh * 3600 + om * 60);
  }
  return assemble(c, offset, text);
}

std::string formatRFC3339(wallTime t) {
  const civil c = split(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     fraction(c.nanos));
}

result<wallTime> parseRFC3339(std::string_view text) {
  reader r{text};
  civil c;
  if (!readDateTime(r, 'T', c)) return fail(errorf("invalid RFC 3339 time {}", quote(text)));
  int offset = 0;
  if (!r.lit('Z')) {
    const bool neg = r.pos < text.size() && text[r.pos] == '-';
    int oh, om;
    if (!(r.lit('+') || r.lit('-')) || !r.digits(2, oh) || !r.lit(':') || !r.digits(2, om))
      return fail(errorf("invalid RFC 3339 time {}", quote(text)));
    offset = (neg ? -1 : 1) * (oh * 3600 + om * 60);
  }
  // One check serves both the "Z" and the numeric form, so trailing text is refused after either.
  if (!r.end()) return fail(errorf("invalid RFC 3339 time {}", quote(text)));
  return assemble(c, offset, text);
}

}  // namespace qv
