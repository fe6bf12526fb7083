#pragma once
// The console's SQL runner: any SQL an administrator types, on a connection
// of its own to the world database file (so a long or locking statement is
// bounded by a deadline and the busy time-out instead of stalling the game's
// writer), with the rows kept for display bounded.
//
// The connection has the game's settings (foreign keys, write-ahead log, full
// synchronous writes) and two guards: ATTACH (a new database file, also what
// VACUUM INTO writes through) and DETACH are refused, and extension loading
// stays off, so the console cannot write or load files beside the world.
#include "task/error.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// The query the console's box holds at first: every table, index and view
// with its SQL.
inline constexpr std::string_view sqlConsoleDefaultQuery =
    "SELECT name, type, sql FROM sqlite_schema ORDER BY type, name;";

// The starter queries the console offers, by label, in the order shown.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> sqlConsoleStarters = {{
    {"Tables", sqlConsoleDefaultQuery},
    {"Players", "SELECT characters.* FROM characters JOIN players USING(id) ORDER BY id;"},
    {"Items", "SELECT * FROM items ORDER BY id;"},
    {"NPCs", "SELECT * FROM npcs ORDER BY id;"},
    {"Administrators", "SELECT id, username FROM admin_users ORDER BY id;"},
}};

// Cuts a text into statements at the semicolons that end a complete
// statement (SQLite's own completeness test: not inside a string, a quoted
// name, a comment or a trigger body). Each statement keeps its leading white
// space and comments and its closing semicolon; a rest after the last one
// that holds more than white space is one more statement.
result<std::vector<std::string>> sqlStatements(std::string_view text);

struct sqlConsoleLimits {
  std::size_t rows = 1000;
  std::size_t bytes = 2 << 20;  // texts kept per result set; the row that crosses it is kept
  std::chrono::milliseconds time{5000};
};

// The result set of the last statement that returned columns.
struct sqlConsoleResult {
  bool hasColumns = false;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  bool limited = false;  // rows were read and dropped
};

struct sqlConsoleRequest {
  std::string path;  // the world database file
  std::string text;  // the submitted query text
  // Counts every statement run (the server's query counter); may be null.
  std::atomic<std::uint64_t>* queries = nullptr;
  // Polled while statements run: true ends the run (the client went away).
  std::function<bool()> cancelled;
  sqlConsoleLimits limits;
};

// Runs the statements one after another until one fails; what earlier ones
// changed stays. The connection is closed at the end, which rolls back a
// transaction the text left open. The first failure (to open, split,
// prepare, run or read, or the deadline) is the error.
result<sqlConsoleResult> runConsoleSQL(const sqlConsoleRequest& request);

// The text of a value as the console shows it: NULL, lower-case hexadecimal
// for a blob, decimal for an integer, the real's shortest round-trip form, a
// text as stored.
std::string consoleRealText(double v);

// The result as CSV: the column names, then the rows; fields quoted when they
// hold a comma, a quote, a line break or begin with white space.
std::string consoleCSV(const sqlConsoleResult& r);

}  // namespace qv
