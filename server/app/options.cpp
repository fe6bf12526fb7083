/*
 * Turns the command line into checked option values. A table of names, kinds and help texts drives
 * both the usage text and the parsing, where the kind of an option decides how its value is read.
 * Parsing only settles syntax and stops at the first complaint, handing back an exit status and a
 * message instead of printing or exiting. The ranges and the conflicts between ports are checked
 * in a separate step, which runServer takes after parsing and before it opens the log or the
 * database.
 */
#include "app/options.hpp"

#include "task/address_budget.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace qv {

namespace {

enum class optionKind { integer, text, toggle };

struct optionSpec {
  std::string_view name;
  optionKind kind;
  std::string_view help;
  std::string_view defaultText;  // empty: the zero value, not shown
};

// Sorted by name, the order in which the usage lists them.
constexpr optionSpec optionTable[] = {
    {"base-url", optionKind::text, "URL path prefix (must start and end with /)", "\"/\""},
    {"http-port", optionKind::integer, "HTTP and admin port", "8080"},
    {"login-port", optionKind::integer, "login port", "7500"},
    {"max-players", optionKind::integer, "maximum connected players (0 means unlimited)", ""},
    {"site-allowance", optionKind::text,
     "networks whose new characters share N addresses' allowance, like 192.0.2.0/24=20,2001:db8::/48=40", ""},
    {"trace", optionKind::toggle, "write packet, movement and HTTP traces to logs/server.log", ""},
    {"world-port", optionKind::integer, "world port", "7501"},
};

// Names match exactly, without abbreviations. The pointer goes into the static table, so it stays
// valid; null means an unknown name.
const optionSpec* findOption(std::string_view name) {
  for (const auto& o : optionTable) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Integer syntax of the option parser: an optional sign, then decimal, or
// 0x/0o/0b prefixed, or a leading 0 for octal; underscores only between digits
// (or right after a prefix). Answers nullopt with `range` set when the value
// does not fit in 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view s, bool& range) {
  range = false;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Underscore placement, checked on the text with its prefix.
  {
    // `saw` holds the class of the last character: '^' at the start, '0' after a digit, letter or
    // prefix, '_' after an underscore. So "1_000" and "0x_1F" pass, while "_1", "1__0" and "1_"
    // fail.
    char saw = '^';
    std::size_t i = 0;
    if (s.size() >= 2 && s[0] == '0' && std::string_view("xXoObB").find(s[1]) != std::string_view::npos) {
      saw = '0';
      i = 2;
    }
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (std::isalnum(static_cast<unsigned char>(c))) {
        saw = '0';
      } else if (c == '_') {
        if (saw != '0') return std::nullopt;
        saw = '_';
      } else {
        return std::nullopt;
      }
    }
    if (saw == '_') return std::nullopt;
  }
  int base = 10;
  // A leading zero changes the base: "010" is 8, and "08080" is rejected because 8 is no octal
  // digit. "0x1D4C" gives 7500.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // The negative side reaches one further: 2^63 against 2^63 - 1.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t value = 0;
  bool anyDigit = false;
  for (const char c : s) {
    if (c == '_') continue;
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') digit = c - 'A' + 10;
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    anyDigit = true;
    if (!range) {
      const auto b = static_cast<std::uint64_t>(base);
      const auto d = static_cast<std::uint64_t>(digit);
      // Tests before multiplying, so `value` never wraps. With the positive limit
      // 9223372036854775807 and `value` 922337203685477580, a next digit 7 still fits, but 8
      // lowers the quotient to 922337203685477579 and sets `range`.
      if (value > (limit - d) / b) {
        range = true;
      } else {
        value = value * b + d;
      }
    }
  }
  if (!anyDigit && base != 8) return std::nullopt;
  if (range) return std::nullopt;
  // Negating through value - 1 keeps the magnitude 2^63 in range: -(2^63 - 1) - 1 is the smallest
  // 64-bit integer. Zero is apart because value - 1 would wrap.
  if (negative) return value == 0 ? 0 : -static_cast<std::int64_t>(value - 1) - 1;
  return static_cast<std::int64_t>(value);
}

// Only these spellings count; "yes" or "tRUE" give nullopt, which the caller reports as a parse
// error.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

parsedOptions rejected(std::string complaint) {
  parsedOptions p;
  p.exitStatus = 2;
  p.output = std::move(complaint);
  return p;
}

}  // namespace

std::string usageText(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& o : optionTable) {
    out += fmt::format("  -{}", o.name);
    if (o.kind == optionKind::integer) out += " int";
    if (o.kind == optionKind::text) out += " string";
    out += fmt::format("\n    \t{}", o.help);
    if (!o.defaultText.empty()) out += fmt::format(" (default {})", o.defaultText);
    out += "\n";
  }
  return out;
}

// `name` and `value` are views into `args`; text values are copied into the options, so the result
// does not depend on `args`. A repeated option overwrites the earlier value.
parsedOptions parseOptions(const std::vector<std::string>& args) {
  parsedOptions p;
  serverOptions& o = p.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return rejected(fmt::format("bad flag syntax: {}\n", arg));
    }
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const optionSpec* option = findOption(name);
    if (option == nullptr) {
      // Looked up only after the table, so an option of that name would win. `output` stays empty,
      // as the caller adds the usage text itself.
      if (name == "h" || name == "help") {
        p.exitStatus = 0;
        return p;
      }
      return rejected(fmt::format("flag provided but not defined: -{}\n", name));
    }
    // A toggle never takes the next argument: "-trace false" turns tracing on, and "false" then
    // ends the parsing. Switching it off needs "-trace=false".
    if (option->kind == optionKind::toggle) {
      if (value) {
        const auto b = parseBool(*value);
        if (!b) return rejected(fmt::format("invalid boolean value \"{}\" for -{}: parse error\n", *value, name));
        o.trace = *b;
      } else {
        o.trace = true;
      }
      continue;
    }
    if (!value) {
      // The next argument is taken whatever it looks like, so "-max-players -5" parses as -5 and
      // is left to validateOptions to refuse.
      if (i + 1 >= args.size()) return rejected(fmt::format("flag needs an argument: -{}\n", name));
      value = args[++i];
    }
    if (option->kind == optionKind::text) {
      (name == "base-url" ? o.baseURL : o.siteAllowance) = std::string(*value);
      continue;
    }
    bool range = false;
    const auto n = parseInteger(*value, range);
    if (!n) {
      return rejected(fmt::format("invalid value \"{}\" for flag -{}: {}\n", *value, name,
                                  range ? "value out of range" : "parse error"));
    }
    // A new integer option needs a branch here besides its table entry, or its value is parsed and
    // dropped.
    if (name == "login-port") o.loginPort = *n;
    else if (name == "world-port") o.worldPort = *n;
    else if (name == "http-port") o.httpPort = *n;
    else if (name == "max-players") o.maxPlayers = *n;
  }
  return p;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound includes the size, so the empty part after a trailing slash is visited and skipped.
  // "/a/../b/" splits into "", "a", "..", "b", "" and comes out as "/b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." removes the part before it; with none left it is dropped under a root ("/.." is
      // "/") but kept in a relative path ("../.." stays).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

bool validBaseURL(std::string_view baseURL) {
  if (baseURL.empty() || baseURL.front() != '/' || baseURL.back() != '/') return false;
  // The cleaned path has no trailing slash, so one is added back: "/game/" passes, "/a/../b/"
  // becomes "/b/" and fails. "/" is exempt, since it would become "//".
  if (baseURL != "/" && cleanPath(baseURL) + "/" != baseURL) return false;
  // "//" survives the clean-and-compare test (it cleans to "/") but is a
  // doubled slash all the same, and routes under it would never match.
  if (baseURL.find("//") != std::string_view::npos) return false;
  return baseURL.find_first_of("?#\\%") == std::string_view::npos;
}

error validateOptions(const serverOptions& o) {
  if (o.maxPlayers < 0) return error("max-players must be nonnegative");
  if (!validBaseURL(o.baseURL)) {
    return error("base-url must be an absolute URL path ending in / without query, fragment, or escapes");
  }
  for (const std::int64_t port : {o.loginPort, o.worldPort, o.httpPort}) {
    if (port < 1 || port > 65535) return error("ports must be between 1 and 65535");
  }
  // Chat listens on the world port plus one, so that port must exist and be free. 8442 is refused
  // because chat would land on 8443, the fixed HTTPS port in run_server.cpp; the two must change
  // together.
  if (o.worldPort == 65535 || o.loginPort == o.worldPort + 1 || o.httpPort == o.worldPort + 1 || o.worldPort == 8442) {
    return error("the port immediately after the world port must be available for chat");
  }
  // Parsed here only to report bad text early; runServer parses it again for the budget.
  if (auto sites = parseSiteAllowances(o.siteAllowance); !sites) return wrap(sites.error(), "site-allowance");
  return {};
}

}  // namespace qv
