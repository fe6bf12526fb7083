/*
 * Checks how the server's command line becomes settings. Arguments pass through parseOptions,
 * which reads the syntax and reports an exit status with its complaint, and the resulting values
 * then go to validateOptions, which judges their ranges and combinations. The split shows in the
 * cases: a player limit of -1 parses without complaint and is refused only by the validation. The
 * usage text and the path cleaning are checked on their own. Most tests are tables of input and
 * expected result, so new behaviour is usually covered by adding a row.
 */
#include "app/options.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

// The whole option set is compared, not just the option given, so a case also fails when parsing
// one option disturbs another.
TEST(Options, ParsesTheStandardSyntax) {
  struct parseCase {
    std::vector<std::string> args;
    serverOptions want;
  };
  // Builds the expected value by changing a default serverOptions, so a row names only what its
  // arguments set and stays right when a default changes.
  auto with = [](auto change) {
    serverOptions o;
    change(o);
    return o;
  };
  // One or two dashes mean the same, and a value may follow "=" or stand as the next argument.
  // Numbers take a base prefix and digit separators: "0x10" gives 16 and "1_000" gives 1000. A
  // repeated option keeps its last value, so "-trace" followed by "-trace=false" ends at the
  // default. An explicitly empty base URL is kept as empty here and is left for the validation to
  // refuse.
  const std::vector<parseCase> cases = {
      {{}, serverOptions{}},
      {{"-login-port", "1"}, with([](serverOptions& o) { o.loginPort = 1; })},
      {{"--login-port=2"}, with([](serverOptions& o) { o.loginPort = 2; })},
      {{"--world-port", "3", "-http-port=4"}, with([](serverOptions& o) { o.worldPort = 3, o.httpPort = 4; })},
      {{"-base-url=/game/"}, with([](serverOptions& o) { o.baseURL = "/game/"; })},
      {{"-base-url", ""}, with([](serverOptions& o) { o.baseURL = ""; })},
      {{"-site-allowance", "10.0.0.0/8=50"}, with([](serverOptions& o) { o.siteAllowance = "10.0.0.0/8=50"; })},
      {{"-max-players=-1"}, with([](serverOptions& o) { o.maxPlayers = -1; })},
      {{"-max-players=0x10"}, with([](serverOptions& o) { o.maxPlayers = 16; })},
      {{"-max-players=1_000"}, with([](serverOptions& o) { o.maxPlayers = 1000; })},
      {{"-trace"}, with([](serverOptions& o) { o.trace = true; })},
      {{"--trace=true"}, with([](serverOptions& o) { o.trace = true; })},
      {{"-trace", "-trace=false"}, serverOptions{}},
      // A switch takes no separate value: "true" is the first non-option.
      {{"-trace", "true", "-login-port=9"}, with([](serverOptions& o) { o.trace = true; })},
      // Parsing stops at the first non-option, and after "--".
      {{"serve", "-login-port=9"}, serverOptions{}},
      {{"-", "-login-port=9"}, serverOptions{}},
      {{"--", "-login-port=9"}, serverOptions{}},
      {{"-login-port=5", "x", "-nosuch"}, with([](serverOptions& o) { o.loginPort = 5; })},
  };
  for (const auto& c : cases) {
    const parsedOptions p = parseOptions(c.args);
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    // Status -1 means that parsing does not ask the program to end. The check is fatal for the
    // test because the options of a refused command line say nothing, and it prints the parser's
    // complaint.
    ASSERT_EQ(p.exitStatus, -1) << shown << ": " << p.output;
    // Fields are compared one by one so that a failure names the field. An option added to
    // serverOptions needs its own line here, or a wrong value goes unnoticed.
    EXPECT_EQ(p.options.loginPort, c.want.loginPort) << shown;
    EXPECT_EQ(p.options.worldPort, c.want.worldPort) << shown;
    EXPECT_EQ(p.options.siteAllowance, c.want.siteAllowance) << shown;
    EXPECT_EQ(p.options.httpPort, c.want.httpPort) << shown;
    EXPECT_EQ(p.options.baseURL, c.want.baseURL) << shown;
    EXPECT_EQ(p.options.maxPlayers, c.want.maxPlayers) << shown;
    EXPECT_EQ(p.options.trace, c.want.trace) << shown;
  }
}

// Complaints name the option with a single dash however it was typed, so "--nosuch=1" is reported
// as "-nosuch". Only bad syntax repeats the argument as given.
TEST(Options, RejectsWhatTheParserCannotRead) {
  // "1__0" fails although "1_000" parses, because a separator must stand alone between digits. A
  // number too large for its type is told apart from text that is no number. An option at the end
  // of the line lacks its argument, whereas "-world-port=" has one that is empty and fails as a
  // number.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch\n"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch\n"},
      {{"-world-port=abc"}, "invalid value \"abc\" for flag -world-port: parse error\n"},
      {{"-world-port", "7.5"}, "invalid value \"7.5\" for flag -world-port: parse error\n"},
      {{"-world-port="}, "invalid value \"\" for flag -world-port: parse error\n"},
      {{"-http-port=1__0"}, "invalid value \"1__0\" for flag -http-port: parse error\n"},
      {{"-http-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -http-port: value out of range\n"},
      {{"-login-port"}, "flag needs an argument: -login-port\n"},
      {{"-trace=maybe"}, "invalid boolean value \"maybe\" for -trace: parse error\n"},
      {{"---trace"}, "bad flag syntax: ---trace\n"},
      {{"-=1"}, "bad flag syntax: -=1\n"},
  };
  for (const auto& [args, complaint] : cases) {
    const parsedOptions p = parseOptions(args);
    // Status 2 marks a refused command line. The first argument labels the failure, so a row needs
    // at least one argument.
    EXPECT_EQ(p.exitStatus, 2) << args[0];
    EXPECT_EQ(p.output, complaint);
  }
  // Help ends with status 0, which differs both from -1 for going on and from 2 for a refusal. The
  // output stays empty, so the usage text has to come from usageText.
  for (const char* help : {"-h", "-help", "--help", "--h"}) {
    const parsedOptions p = parseOptions({help});
    EXPECT_EQ(p.exitStatus, 0) << help;
    EXPECT_EQ(p.output, "");
  }
}

// The text is compared whole: a new option, a reworded help line or a changed default must be
// entered here too. Options stand in alphabetical order, and a switch such as trace shows no value
// type after its name.
TEST(Options, UsageListsEveryOptionWithItsHelpAndDefault) {
  EXPECT_EQ(usageText("server"),
            "Usage of server:\n"
            "  -base-url string\n"
            "    \tURL path prefix (must start and end with /) (default \"/\")\n"
            "  -http-port int\n"
            "    \tHTTP and admin port (default 8080)\n"
            "  -login-port int\n"
            "    \tlogin port (default 7500)\n"
            "  -max-players int\n"
            "    \tmaximum connected players (0 means unlimited)\n"
            "  -site-allowance string\n"
            "    \tnetworks whose new characters share N addresses' allowance, like "
            "192.0.2.0/24=20,2001:db8::/48=40\n"
            "  -trace\n"
            "    \twrite packet, movement and HTTP traces to logs/server.log\n"
            "  -world-port int\n"
            "    \tworld port (default 7501)\n");
}

// Only the first failing check is reported, in the order player limit, base URL, port range, chat
// port. A row with several faults pins this: a limit of -1 with an empty base URL and login port 0
// yields the player limit message alone.
TEST(Options, ValidationChecksInOrder) {
  const std::string maxPlayers = "max-players must be nonnegative";
  const std::string baseURL = "base-url must be an absolute URL path ending in / without query, fragment, or escapes";
  const std::string ports = "ports must be between 1 and 65535";
  const std::string chat = "the port immediately after the world port must be available for chat";
  // The change is a plain function pointer, so the lambdas in the table cannot capture anything.
  struct validationCase {
    void (*change)(serverOptions&);
    std::string want;  // "" accepted
  };
  // Dots are refused only as a whole path segment, so "/a.b/..c/" passes while "/a/../" does not.
  // Ports 1 and 65535 are both allowed, but a world port of 65535 leaves no port after it for
  // chat. With the default world port 7501, chat needs 7502, so moving the login or HTTP port
  // there is refused.
  const std::vector<validationCase> cases = {
      {[](serverOptions&) {}, ""},
      {[](serverOptions& o) { o.maxPlayers = 1; }, ""},
      {[](serverOptions& o) { o.maxPlayers = -1; }, maxPlayers},
      {[](serverOptions& o) { o.maxPlayers = -1, o.baseURL = "", o.loginPort = 0; }, maxPlayers},
      {[](serverOptions& o) { o.baseURL = "/admin/"; }, ""},
      {[](serverOptions& o) { o.baseURL = "/a/b/"; }, ""},
      {[](serverOptions& o) { o.baseURL = "/a.b/..c/"; }, ""},
      {[](serverOptions& o) { o.baseURL = ""; }, baseURL},
      {[](serverOptions& o) { o.baseURL = "admin/"; }, baseURL},
      {[](serverOptions& o) { o.baseURL = "/admin"; }, baseURL},
      {[](serverOptions& o) { o.baseURL = "//"; }, baseURL},
      {[](serverOptions& o) { o.baseURL = "/a//b/"; }, baseURL},
      {[](serverOptions& o) { o.baseURL = "/./"; }, baseURL},
      {[](serverOptions& o) { o.baseURL = "/a/./"; }, baseURL},
      {[](serverOptions& o) { o.baseURL = "/../"; }, baseURL},
      {[](serverOptions& o) { o.baseURL = "/a/../"; }, baseURL},
      {[](serverOptions& o) { o.baseURL = "/a?/"; }, baseURL},
      {[](serverOptions& o) { o.baseURL = "/a#/"; }, baseURL},
      {[](serverOptions& o) { o.baseURL = "/a%41/"; }, baseURL},
      {[](serverOptions& o) { o.baseURL = "/a\\b/"; }, baseURL},
      {[](serverOptions& o) { o.baseURL = "x", o.worldPort = 0; }, baseURL},
      {[](serverOptions& o) { o.loginPort = 0; }, ports},
      {[](serverOptions& o) { o.httpPort = 65536; }, ports},
      {[](serverOptions& o) { o.worldPort = 65536; }, ports},
      {[](serverOptions& o) { o.worldPort = -7501; }, ports},
      {[](serverOptions& o) { o.loginPort = 1, o.httpPort = 65535; }, ""},
      {[](serverOptions& o) { o.worldPort = 65535; }, chat},
      {[](serverOptions& o) { o.worldPort = 8442; }, chat},
      {[](serverOptions& o) { o.loginPort = o.worldPort + 1; }, chat},
      {[](serverOptions& o) { o.httpPort = o.worldPort + 1; }, chat},
      {[](serverOptions& o) { o.siteAllowance = "203.0.113.7/32=10,2001:db8::/48=40"; }, ""},
      {[](serverOptions& o) { o.siteAllowance = "203.0.113.7=10"; },
       "site-allowance: \"203.0.113.7=10\" is not a network and its addresses' worth, like 192.0.2.0/24=20 (1 to "
       "10000)"},
      // Other clashes surface when the services listen.
      {[](serverOptions& o) { o.loginPort = o.httpPort; }, ""},
      {[](serverOptions& o) { o.worldPort = 8443; }, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A row changes only what it names, so the remaining values must be valid defaults. The first
    // row, which changes nothing, checks that.
    serverOptions o;
    cases[i].change(o);
    const error err = validateOptions(o);
    // An accepted set gives an error with an empty message, which lets accepted and refused rows
    // share one comparison.
    EXPECT_EQ(err.message(), cases[i].want) << "case " << i;
  }
}

// Paths are cleaned as text. In "a/../.." the first ".." cancels "a" and the second remains, since
// a relative path has no root to stop at, while "/.." stays at "/". A trailing slash is dropped
// except for the root itself.
TEST(Options, CleanPathFollowsTheLexicalRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},          {"/", "/"},        {"//", "/"},  {"/a/", "/a"},     {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/..", "/"}, {"a/../..", ".."}, {"./a", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

}  // namespace
}  // namespace qv
