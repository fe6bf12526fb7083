// Routing by method and path pattern: which pattern wins, the values of its
// wildcards, the trailing-slash redirect, 405 with Allow, and prefix mounts.
#include "web/router.hpp"

#include "serve.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Leaves the response untouched, so whatever a test sees in it comes from the router.
awaitable<void> answerNothing(httpRequest&, httpResponse&) { co_return; }

const httpHandler nothing = [](httpRequest& req, httpResponse& res) { return answerNothing(req, res); };

// Every pattern gets the same handler, so the tables are told apart by the pattern in the match
// and not by what a handler answers.
router tableOf(const std::vector<std::string>& patterns) {
  router r;
  for (const auto& p : patterns) r.handle(p, nothing);
  return r;
}

// One expected match. Since values defaults to empty and is compared for every route, a case that
// leaves it out also checks that no wildcard was captured.
struct matchCase {
  std::string method;
  std::string path;
  routeMatch::kind outcome;
  std::string want;  // the pattern, the redirect's location or the Allow header
  std::vector<std::pair<std::string, std::string>> values = {};
};

void expectMatches(const router& r, const std::vector<matchCase>& cases) {
  for (const auto& c : cases) {
    const routeMatch m = r.match(c.method, c.path);
    const std::string shown = c.method + " " + c.path;
    // The outcome decides which field of the match is meaningful, so a wrong one ends the helper
    // and the remaining cases are skipped.
    ASSERT_EQ(m.outcome, c.outcome) << shown;
    switch (c.outcome) {
      case routeMatch::kind::route:
        EXPECT_EQ(m.pattern, c.want) << shown;
        EXPECT_EQ(m.values, c.values) << shown;
        break;
      case routeMatch::kind::redirect:
        EXPECT_EQ(m.location, c.want) << shown;
        break;
      case routeMatch::kind::methodNotAllowed:
        EXPECT_EQ(m.allow, c.want) << shown;
        break;
      // badRequest and notFound are checked by their outcome alone; their cases leave want empty.
      default:
        break;
    }
  }
}

// The table ends in "/", which takes any method and any well-formed path. A request that misses
// the narrower patterns therefore lands there, and neither 404 nor 405 can occur: POST /status
// goes to "/" although GET /status exists.
TEST(Router, TheMostSpecificPatternWins) {
  const router r = tableOf({
      "GET /status",
      "GET /status/{$}",
      "GET /status/map-players",
      "GET /status/map-assets/",
      "GET /wasm",
      "GET /wasm/",
      "GET /browser-assets/{path...}",
      "POST /browser-account/{action}",
      "GET /{$}",
      "/admin",
      "/admin/",
      "/",
  });
  // {$} matches only the path that ends at its slash, so /status/ takes it but /status/other does
  // not. A {name} segment needs at least one character, which sends POST /browser-account/ to "/",
  // while {path...} accepts an empty rest. The redirect for /status/map-assets wins over "/"
  // matching the same path.
  const std::vector<matchCase> cases = {
      {"GET", "/status", routeMatch::kind::route, "GET /status"},
      {"GET", "/status/", routeMatch::kind::route, "GET /status/{$}"},
      {"GET", "/status/map-players", routeMatch::kind::route, "GET /status/map-players"},
      {"GET", "/status/other", routeMatch::kind::route, "/"},
      {"GET", "/status/map-assets/", routeMatch::kind::route, "GET /status/map-assets/"},
      {"GET", "/status/map-assets/z/1.png", routeMatch::kind::route, "GET /status/map-assets/"},
      // A subtree asked without its slash is sent to it, the query aside.
      {"GET", "/status/map-assets", routeMatch::kind::redirect, "/status/map-assets/"},
      {"GET", "/wasm", routeMatch::kind::route, "GET /wasm"},
      {"GET", "/wasm/app.js", routeMatch::kind::route, "GET /wasm/"},
      // GET also answers HEAD; other methods fall to the pattern without one.
      {"HEAD", "/status", routeMatch::kind::route, "GET /status"},
      {"POST", "/status", routeMatch::kind::route, "/"},
      {"GET", "/", routeMatch::kind::route, "GET /{$}"},
      {"POST", "/", routeMatch::kind::route, "/"},
      {"GET",
       "/browser-assets/a/b%20c.txt",
       routeMatch::kind::route,
       "GET /browser-assets/{path...}",
       {{"path", "a/b c.txt"}}},
      {"GET", "/browser-assets/", routeMatch::kind::route, "GET /browser-assets/{path...}", {{"path", ""}}},
      {"GET", "/browser-assets", routeMatch::kind::redirect, "/browser-assets/"},
      {"POST",
       "/browser-account/claim",
       routeMatch::kind::route,
       "POST /browser-account/{action}",
       {{"action", "claim"}}},
      // An escaped slash stays inside its segment.
      {"POST",
       "/browser-account/a%2Fb",
       routeMatch::kind::route,
       "POST /browser-account/{action}",
       {{"action", "a/b"}}},
      {"POST", "/browser-account/a/b", routeMatch::kind::route, "/"},
      {"POST", "/browser-account/", routeMatch::kind::route, "/"},
      {"DELETE", "/admin", routeMatch::kind::route, "/admin"},
      {"GET", "/admin/x/y", routeMatch::kind::route, "/admin/"},
      {"GET", "/dimensions.txt", routeMatch::kind::route, "/"},
      {"GET", "/bad%zzescape", routeMatch::kind::badRequest, ""},
      {"GET", "relative", routeMatch::kind::badRequest, ""},
  };
  expectMatches(r, cases);
}

TEST(Router, AKnownPathAskedWithAnotherMethodIs405WithItsMethods) {
  // There is no catch-all here, so a path known under other methods gives 405 and an unknown path
  // gives 404.
  const router r = tableOf({
      "GET /admin/players",
      "GET /admin/players/{character}",
      "POST /admin/players/{character}",
      "POST /admin/players/{character}/kick",
      "GET /admin/items/catalog",
      "GET /admin/items/{item}",
      "POST /admin/items",
  });
  // Allow joins the methods of every pattern that matches the path, and a GET pattern adds HEAD.
  // PUT /admin/players/12 matches the {character} patterns for GET and POST, hence "GET, HEAD,
  // POST". /admin/players/ is 404 because {character} cannot be empty and no subtree is
  // registered.
  const std::vector<matchCase> cases = {
      {"DELETE", "/admin/players", routeMatch::kind::methodNotAllowed, "GET, HEAD"},
      {"POST", "/admin/players", routeMatch::kind::methodNotAllowed, "GET, HEAD"},
      {"PUT", "/admin/players/12", routeMatch::kind::methodNotAllowed, "GET, HEAD, POST"},
      {"GET", "/admin/players/12/kick", routeMatch::kind::methodNotAllowed, "POST"},
      {"GET", "/admin/items", routeMatch::kind::methodNotAllowed, "POST"},
      {"GET", "/admin/items/catalog", routeMatch::kind::route, "GET /admin/items/catalog"},
      {"GET", "/admin/items/17", routeMatch::kind::route, "GET /admin/items/{item}", {{"item", "17"}}},
      {"HEAD", "/admin/items/17", routeMatch::kind::route, "GET /admin/items/{item}", {{"item", "17"}}},
      {"GET", "/admin/nothing", routeMatch::kind::notFound, ""},
      {"GET", "/admin/players/", routeMatch::kind::notFound, ""},
  };
  expectMatches(r, cases);
}

TEST(Router, MalformedOrRepeatedPatternsAreRefused) {
  // In turn: no pattern, no leading slash (with and without a method), an unclosed brace, a
  // wildcard that is only part of a segment, {x...} and {$} before the end, an empty name, a name
  // starting with a digit, a name used twice, and a method with an invalid character.
  const std::vector<std::string> bad = {
      "",          "status",      "GET status",     "GET /a/{x", "GET /a/b{x}", "GET /a/{x...}/b", "GET /a/{$}/b",
      "GET /a/{}", "GET /a/{1x}", "GET /a/{x}/{x}", "G(T /a",
  };
  for (const auto& p : bad) {
    // handle reports through err(), so each pattern gets a fresh router; in a shared one the first
    // error would hide whether later patterns are refused.
    router r;
    r.handle(p, nothing);
    EXPECT_TRUE(r.err()) << p;
  }
  router twice;
  twice.handle("GET /a/{x}", nothing);
  // Wildcard names do not make patterns different: {x} and {y} match the same paths, so this
  // counts as a repeat.
  twice.handle("GET /a/{y}", nothing);
  EXPECT_TRUE(twice.err());
  router distinct;
  // These overlap but none repeats another. They differ in method or in how the path ends, and
  // must all fit in one router.
  for (const char* p : {"GET /a/{x}", "POST /a/{x}", "/a/{x}", "GET /a/", "GET /a/{$}", "GET /a"}) {
    distinct.handle(p, nothing);
  }
  EXPECT_FALSE(distinct.err()) << distinct.err().message();
}

awaitable<void> echoPath(httpRequest& req, httpResponse& res) {
  // Joins the target the handler sees, the prefix removed by mounts and the decoded wildcard, so
  // one string shows all three.
  res.body = req.target + "|" + req.strippedPrefix + "|" + std::string(req.pathValue("rest"));
  co_return;
}

TEST(Router, TheHandlerAnswersRoutesRedirectsAnd405) {
  netRuntime net(2);
  router r;
  r.handle("GET /files/{rest...}", [](httpRequest& req, httpResponse& res) { return echoPath(req, res); });
  r.handle("GET /dir/", nothing);
  const httpHandler h = r.handler();

  auto res = testing::serveOnce(net, h, testing::makeRequest("GET", "/files/a/b?q=1"));
  // The query stays in the target but is kept out of the wildcard. The middle field is empty
  // because no mount is involved.
  EXPECT_EQ(res.body, "/files/a/b?q=1||a/b");

  res = testing::serveOnce(net, h, testing::makeRequest("GET", "/dir?x=1"));
  EXPECT_EQ(res.status, 301);
  // The slash goes onto the path, before the query, and the query survives the redirect.
  EXPECT_EQ(res.header("Location"), "/dir/?x=1");

  res = testing::serveOnce(net, h, testing::makeRequest("POST", "/dir/"));
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.header("Allow"), "GET, HEAD");
  EXPECT_EQ(res.body, "Method Not Allowed\n");

  res = testing::serveOnce(net, h, testing::makeRequest("GET", "/else"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
}

TEST(Router, AMountStripsItsPrefixFromTheDecodedAndTheEscapedPath) {
  netRuntime net(2);
  router inner;
  inner.handle("GET /files/{rest...}", [](httpRequest& req, httpResponse& res) { return echoPath(req, res); });
  inner.handle("GET /dir/", nothing);
  router outer;
  // The mount pattern names no method, so the inner router decides on methods itself, and its
  // patterns are written without the prefix.
  outer.handle("/game/", stripPrefix("/game", inner.handler()));
  const httpHandler h = outer.handler();

  auto res = testing::serveOnce(net, h, testing::makeRequest("GET", "/game/files/x%20y"));
  EXPECT_EQ(res.status, 200);
  // The target loses /game but keeps its escape, the wildcard is decoded, and the removed prefix
  // is recorded on the request.
  EXPECT_EQ(res.body, "/files/x%20y|/game|x y");
  // The outer router sends the bare prefix to the subtree.
  res = testing::serveOnce(net, h, testing::makeRequest("GET", "/game"));
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header("Location"), "/game/");
  // A redirect inside the mount stays under it.
  res = testing::serveOnce(net, h, testing::makeRequest("GET", "/game/dir"));
  EXPECT_EQ(res.status, 301);
  // The inner router sees only /dir, so the stripped prefix has to be put back in front; a plain
  // /dir/ would lead out of the mount.
  EXPECT_EQ(res.header("Location"), "/game/dir/");
  // Outside the prefix; and a prefix that only the decoded path has.
  for (const char* target : {"/status", "/other/files/x", "/g%61me/files/x"}) {
    // /g%61me decodes to /game, but the escaped path does not start with the prefix, and it must
    // be present in both forms.
    res = testing::serveOnce(net, h, testing::makeRequest("GET", target));
    EXPECT_EQ(res.status, 404) << target;
  }
  // Called without the outer router, which shows that stripPrefix itself answers 404 here.
  res = testing::serveOnce(net, stripPrefix("/game", inner.handler()), testing::makeRequest("GET", "/g%61me/files/x"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
}

}  // namespace
}  // namespace qv
