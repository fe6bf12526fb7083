// The SQL console's statement splitter: the statements are the text itself,
// cut only where SQLite says a statement is complete.
#include "fuzz_targets.hpp"

#include "database/sql_console.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <string>

namespace qv {

int fuzzSQLSplit(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto statements = sqlStatements(text);
  if (!statements) std::abort();
  std::string joined;
  for (std::size_t i = 0; i < statements->size(); ++i) {
    const std::string& s = (*statements)[i];
    if (s.empty()) std::abort();
    const bool last = i + 1 == statements->size();
    // Every cut is at a semicolon that completes a statement; the rest after
    // the last cut may be anything.
    if (!last && s.back() != ';') std::abort();
    if (!last && sqlite3_complete(s.c_str()) != 1 && s.find('\0') == std::string::npos) std::abort();
    joined += s;
  }
  // Nothing is lost but white space at the end.
  if (text.compare(0, joined.size(), joined) != 0) std::abort();
  for (std::size_t i = joined.size(); i < text.size(); ++i) {
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r' && text[i] != '\f' && text[i] != '\v')
      std::abort();
  }
  return 0;
}

}  // namespace qv
