/*
 * Runs a text of SQL statements on a connection of its own to a database file and gathers the rows
 * as text, which can also be written out as CSV. A run splits the text, opens and sets up the
 * connection, then prepares and steps the statements in order, stopping at the first failure. One
 * guard object lives through the whole run: SQLite's callbacks read the deadline and the
 * cancellation test from it and record there why they stopped a statement, and the error text is
 * chosen from those flags.
 */
#include "database/sql_console.hpp"

#include "task/text.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <thread>

namespace qv {

namespace {

// What the guards and the progress handler need of the run.
struct consoleGuard {
  std::chrono::steady_clock::time_point deadline;
  // Borrowed from the request, so the request must outlive the run; the function it points to may
  // be empty, which means no cancellation.
  const std::function<bool()>* cancelled = nullptr;
  bool refused = false;    // the authorizer refused a file operation
  bool timedOut = false;   // the deadline passed
  bool abandoned = false;  // the client went away
};

int consoleAuthorizer(void* data, int action, const char* first, const char*, const char*, const char*) {
  auto* guard = static_cast<consoleGuard*>(data);
  // An ATTACH of "" is the temporary database VACUUM itself uses; any named
  // file (ATTACH, VACUUM INTO) is refused.
  if ((action == SQLITE_ATTACH && first != nullptr && first[0] != '\0') || action == SQLITE_DETACH) {
    guard->refused = true;
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

// A nonzero return makes SQLite interrupt the running statement. The flag set beforehand keeps the
// reason, which SQLite's own error would not tell.
int consoleProgress(void* data) {
  auto* guard = static_cast<consoleGuard*>(data);
  if (std::chrono::steady_clock::now() >= guard->deadline) {
    guard->timedOut = true;
    return 1;
  }
  if (*guard->cancelled && (*guard->cancelled)()) {
    guard->abandoned = true;
    return 1;
  }
  return 0;
}

// Waits for a locked database in small steps, never past the deadline nor
// past the game's 5 s busy time-out.
int consoleBusy(void* data, int attempts) {
  auto* guard = static_cast<consoleGuard*>(data);
  constexpr auto step = std::chrono::milliseconds(10);
  // 500 attempts of 10 ms make the 5 s. Returning 0 gives up, and the waiting call then fails as
  // busy.
  if (attempts >= 500 || std::chrono::steady_clock::now() + step >= guard->deadline) return 0;
  std::this_thread::sleep_for(step);
  return 1;
}

struct connectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct statementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// The flags come before SQLite's message, which for a stopped or refused statement would be only a
// general one.
error consoleError(sqlite3* db, const consoleGuard& guard, std::chrono::milliseconds limit) {
  if (guard.timedOut) return errorf("query stopped: the statements ran longer than {}", formatDuration(limit));
  if (guard.abandoned) return error("query stopped: the request was cancelled");
  if (guard.refused) return error("ATTACH, DETACH and VACUUM INTO are not allowed in the console");
  return error(sqlite3_errmsg(db));
}

std::string consoleValueText(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return consoleRealText(sqlite3_column_double(st, i));
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      // SQLite gives a null pointer for a BLOB of zero length, so that case becomes an empty text.
      return bytes ? hexBytes(std::span<const std::uint8_t>(bytes, n)) : std::string();
    }
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // The length is asked after the text, since fetching the text may convert the value; using
      // it also keeps any NUL bytes inside the text.
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      return text ? std::string(text, n) : std::string();
    }
  }
}

bool sqlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool csvNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  if (sqlSpace(field.front())) return true;
  char32_t r = 0;
  // U+0085 and U+00A0 are spaces that take two bytes in UTF-8, so the single-byte test above
  // cannot see them.
  return decodeUTF8(field, r) > 0 && (r == 0x85 || r == 0xA0);
}

void appendCSVLine(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (!csvNeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (const char c : f) {
      // A quote inside a quoted field is doubled: a"b is written as "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

}  // namespace

result<std::vector<std::string>> sqlStatements(std::string_view text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  // A lexical pre-pass skips the semicolons that are plainly inside a
  // string, a quoted name or a comment, so that only the others are put to
  // the completeness test (which alone knows trigger bodies).
  char quote = 0;  // the closing character of the open string or name
  bool lineComment = false;
  bool blockComment = false;
  std::string piece;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      // A doubled quote needs no case of its own: in 'it''s' the second quote closes the string
      // and the third opens it again at once.
      if (c == quote) quote = 0;
      continue;
    }
    if (lineComment) {
      if (c == '\n') lineComment = false;
      continue;
    }
    if (blockComment) {
      if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') {
        blockComment = false;
        ++i;
      }
      continue;
    }
    switch (c) {
      case '\'':
      case '"':
      case '`':
        quote = c;
        continue;
      case '[':
        quote = ']';
        continue;
      case '-':
        if (i + 1 < text.size() && text[i + 1] == '-') lineComment = true;
        continue;
      case '/':
        if (i + 1 < text.size() && text[i + 1] == '*') {
          blockComment = true;
          ++i;
        }
        continue;
      case ';':
        break;
      default:
        continue;
    }
    piece.assign(text.substr(begin, i + 1 - begin));
    const int complete = sqlite3_complete(piece.c_str());
    if (complete != 0 && complete != 1) return fail(error("the query text could not be split: out of memory"));
    // When the piece is incomplete, begin stays put and the piece grows to the next semicolon. In
    // CREATE TRIGGER ... BEGIN DELETE FROM t; END; the first semicolon is passed over and the
    // second ends the statement.
    if (complete == 1) {
      out.push_back(piece);
      begin = i + 1;
    }
  }
  // A last statement may lack its semicolon; white space alone adds nothing.
  const std::string_view rest = text.substr(begin);
  for (const char c : rest) {
    if (!sqlSpace(c)) {
      out.emplace_back(rest);
      break;
    }
  }
  return out;
}

std::string consoleRealText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return shortestNumberText(v);
}

std::string consoleCSV(const sqlConsoleResult& r) {
  std::string out;
  appendCSVLine(out, r.columns);
  for (const auto& row : r.rows) appendCSVLine(out, row);
  return out;
}

result<sqlConsoleResult> runConsoleSQL(const sqlConsoleRequest& request) {
  // Declared before the connection, and so destroyed after it, because the handlers keep a pointer
  // to it.
  consoleGuard guard;
  guard.deadline = std::chrono::steady_clock::now() + request.limits.time;
  guard.cancelled = &request.cancelled;

  auto statements = sqlStatements(request.text);
  if (!statements) return fail(statements.error());

  sqlite3* raw = nullptr;
  // Without the CREATE flag a missing file is an error, not a new empty database.
  const int rc = sqlite3_open_v2(request.path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Owned before the result is checked, since a failed open can still leave a handle that must be
  // closed.
  const std::unique_ptr<sqlite3, connectionCloser> db(raw);
  if (rc != SQLITE_OK) return fail(errorf("open {}: {}", request.path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_busy_handler(raw, consoleBusy, &guard);
  for (const char* setup : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"}) {
    if (sqlite3_exec(raw, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error(sqlite3_errmsg(raw)));
  }
  sqlite3_set_authorizer(raw, consoleAuthorizer, &guard);
  sqlite3_progress_handler(raw, 1000, consoleProgress, &guard);

  sqlConsoleResult out;
  for (const std::string& text : *statements) {
    const char* next = text.c_str();
    while (*next != '\0') {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(raw, next, -1, &st, &tail) != SQLITE_OK) {
        return fail(consoleError(raw, guard, request.limits.time));
      }
      const std::unique_ptr<sqlite3_stmt, statementFinalizer> held(st);
      // Each prepare compiles one statement; the tail points just past it, and the loop goes on
      // from there.
      next = tail;
      if (st == nullptr) continue;  // only white space or comments
      if (request.queries) request.queries->fetch_add(1, std::memory_order_relaxed);
      const int columns = sqlite3_column_count(st);
      // Only a statement with columns replaces the result, so SELECT 1; SELECT 2; DELETE FROM t;
      // answers with the rows of SELECT 2.
      if (columns > 0) {
        out = sqlConsoleResult{};
        out.hasColumns = true;
        for (int i = 0; i < columns; ++i) {
          const char* name = sqlite3_column_name(st, i);
          out.columns.emplace_back(name ? name : "");
        }
      }
      std::size_t kept = 0;
      for (;;) {
        const int step = sqlite3_step(st);
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) return fail(consoleError(raw, guard, request.limits.time));
        if (columns == 0) continue;
        // Past a limit the statement is still stepped to its end, only its rows are dropped. The
        // byte count is tested before a row is added: with a limit of 100 and rows of 60 bytes,
        // two rows (120) are kept and a third sets the mark.
        if (out.rows.size() >= request.limits.rows || kept >= request.limits.bytes) {
          out.limited = true;
          continue;
        }
        std::vector<std::string> row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int i = 0; i < columns; ++i) {
          row.push_back(consoleValueText(st, i));
          kept += row.back().size();
        }
        out.rows.push_back(std::move(row));
      }
    }
  }
  return out;
}

}  // namespace qv
