#pragma once
// The command line of the server: parsing (the standard option syntax) and the
// checks of the values, kept apart from start-up so that tests can drive them.
#include "task/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The option values; their names are the command line's.
struct serverOptions {
  std::int64_t loginPort = 7500;
  std::int64_t worldPort = 7501;
  std::int64_t httpPort = 8080;
  std::string baseURL = "/";
  std::int64_t maxPlayers = 0;
  // Known sites and their allowance of new characters, in addresses' worth:
  // "192.0.2.0/24=20,2001:db8::/48=40" (task/address_budget.hpp).
  std::string siteAllowance;
  bool trace = false;
};

// What parsing decided. `exitStatus` < 0 means "go on with `options`";
// otherwise the process prints `output` on standard error and ends with it
// (2 for a rejected command line, 0 for a request for help).
struct parsedOptions {
  serverOptions options;
  int exitStatus = -1;
  std::string output;
};

// Parses args (without the program name). One or two dashes, "-x v" and
// "-x=v"; `trace` is a switch that may take "=true"/"=false"; parsing stops at
// the first argument that is not an option.
parsedOptions parseOptions(const std::vector<std::string>& args);

// The usage text listing every option with its help text and default.
std::string usageText(std::string_view program);

// The checks of the option values, in order; the first failure is returned.
error validateOptions(const serverOptions& opts);

// Whether `baseURL` is an absolute path that begins and ends with a slash,
// is already in clean form and holds none of ? # \ %.
bool validBaseURL(std::string_view baseURL);

// The lexical clean form of a slash-separated path: repeated slashes
// collapsed, "." removed, ".." resolved, no trailing slash ("/" stays "/").
std::string cleanPath(std::string_view path);

}  // namespace qv
