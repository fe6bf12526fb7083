// The game page and the client files: the same page under every name with
// its base URL filled in, the compressed module with its content coding and
// published hash, the name rules, and the isolation headers on every answer.
#include "browser/browser_client.hpp"

#include "session/player_limit.hpp"
#include "web/serve.hpp"

#include <gtest/gtest.h>

namespace qv {

// Declared in qv and not in the unnamed namespace below, where the same name would be a different
// type and the pointer passed to admit would not match.
struct worldClient;

namespace {

using testing::makeRequest;
using testing::serveOnce;

const std::string clientTestDigest(64, 'd');

// The page holds the base URL mark twice, so replacing just the first would show. The record's
// ab12 is the hash expected as the module's tag, and sub/x.js exists so that sub is a directory
// that can be asked for.
embeddedFS clientFixture(std::string buildRecord = R"({"Files":{"game.wasm.br":{"Bytes":2,"SHA256":"ab12"}}})") {
  return embeddedFS::fromFiles({
      {"client/index.html", "<base href=\"__QV_BASE_URL__\"><i>__QV_BASE_URL__</i>"},
      {"client/game.js", "launch();"},
      {"client/game.wasm.br", "BR"},
      {"client/build.json", std::move(buildRecord)},
      {"client/sub/x.js", "x"},
  });
}

struct BrowserClient : ::testing::Test {
  netRuntime net{1};
  std::shared_ptr<worldServices> services = std::make_shared<worldServices>();

  httpResponse get(const std::string& target, std::vector<httpHeader> headers = {}, std::string base = "/",
                   embeddedFS tree = clientFixture(), std::string method = "GET") {
    // A new handler is built for each request, but services is shared with the test, so a player
    // limit set there before the call takes effect.
    const httpHandler h =
        browserClient(services, browserClientFiles{std::move(tree), clientTestDigest, std::move(base)});
    return serveOnce(net, h, makeRequest(std::move(method), target, std::move(headers)));
  }
};

// Failures in here are reported at these lines, so shown has to name the case that was being
// tried.
void expectIsolated(const httpResponse& res, const std::string& shown) {
  EXPECT_EQ(res.header("Cross-Origin-Opener-Policy"), "same-origin") << shown;
  EXPECT_EQ(res.header("Cross-Origin-Embedder-Policy"), "require-corp") << shown;
  EXPECT_EQ(res.header("Cache-Control"), "no-cache") << shown;
}

TEST_F(BrowserClient, ThePageUnderEveryNameWithItsBaseURL) {
  // The page's tag joins the digest, the file name and the base URL's bytes in hex; a lone slash
  // is 2f.
  const std::string tag = "\"" + clientTestDigest + "-index.html-2f\"";
  for (const std::string target : {"/", "/wasm/", "/wasm/index.html"}) {
    const httpResponse res = get(target);
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.body, "<base href=\"/\"><i>/</i>") << target;
    EXPECT_EQ(res.header("ETag"), tag) << target;
    EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8") << target;
    expectIsolated(res, target);
  }
  EXPECT_EQ(get("/", {{"If-None-Match", tag}}).status, 304);
  // Another base URL: escaped in the page, and another validator.
  const httpResponse other = get("/", {}, "/a&b'/");
  EXPECT_EQ(other.body, "<base href=\"/a&amp;b&#39;/\"><i>/a&amp;b&#39;/</i>");
  // The hex is of the base URL before escaping: / a & b ' / gives 2f 61 26 62 27 2f. A copy cached
  // under one base URL is therefore not taken as current under another, which the next check shows
  // with the first page's tag.
  EXPECT_EQ(other.header("ETag"), "\"" + clientTestDigest + "-index.html-2f612662272f\"");
  EXPECT_EQ(get("/", {{"If-None-Match", tag}}, "/a&b'/").status, 200);
}

TEST_F(BrowserClient, TheModuleIsServedCompressedUnderItsPublishedHash) {
  // Both names lead to the one stored file, game.wasm.br. The bytes go out as stored, so the
  // content coding must be named under either name or a browser would take Brotli data for a
  // module.
  for (const std::string target : {"/wasm/game.wasm", "/wasm/game.wasm.br"}) {
    const httpResponse res = get(target);
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.body, "BR") << target;
    EXPECT_EQ(res.header("Content-Type"), "application/wasm") << target;
    EXPECT_EQ(res.header("Content-Encoding"), "br") << target;
    EXPECT_EQ(res.header("ETag"), "\"ab12\"") << target;
    expectIsolated(res, target);
  }
  const httpResponse cached = get("/wasm/game.wasm", {{"If-None-Match", "\"ab12\""}}, "/", clientFixture(), "HEAD");
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
  // Refusals are plain text: no content coding (a browser would try to
  // decode the text as Brotli) and no tag of the module.
  struct refusal {
    std::vector<httpHeader> headers;
    int status;
    std::string body;
  };
  // The module's tag is ab12, so If-Match with x fails. Its body is the two bytes BR, so a range
  // starting at 10 lies past the end.
  const std::vector<refusal> refusals = {
      {{{"If-Match", "\"x\""}}, 412, "412 Precondition Failed\n"},
      {{{"Range", "bytes=10-20"}}, 416, "416 Requested Range Not Satisfiable\n"},
  };
  for (const refusal& r : refusals) {
    const std::string shown = r.headers.front().name + ": " + r.headers.front().value;
    const httpResponse res = get("/wasm/game.wasm", r.headers);
    EXPECT_EQ(res.status, r.status) << shown;
    EXPECT_EQ(res.body, r.body) << shown;
    EXPECT_EQ(res.header("Content-Encoding"), "") << shown;
    EXPECT_EQ(res.header("ETag"), "") << shown;
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << shown;
    expectIsolated(res, shown);
  }
  const httpResponse js = get("/wasm/game.js");
  EXPECT_EQ(js.body, "launch();");
  // The script's tag has no base URL part, unlike the page's, whose text changes with the base
  // URL.
  EXPECT_EQ(js.header("ETag"), "\"" + clientTestDigest + "-game.js\"");
  EXPECT_EQ(js.header("Content-Encoding"), "");
}

TEST_F(BrowserClient, BadNamesAndBrokenBuildRecords) {
  struct badCase {
    std::string target;
    std::string record;
    int status;
    std::string body;
  };
  const std::string good = R"({"files":{"game.wasm.br":{"sha256":"ab12"}}})";
  // The first four names are malformed: a parent step, an empty segment, a dot segment and a
  // trailing slash. The next two are well formed but name nothing and a directory, and they get
  // the same 404. A record without the module's entry and one without a files object share one 500
  // text; a record that does not parse has its own.
  const std::vector<badCase> cases = {
      {"/wasm/../x", good, 404, "404 page not found\n"},
      {"/wasm/a//b", good, 404, "404 page not found\n"},
      {"/wasm/./game.js", good, 404, "404 page not found\n"},
      {"/wasm/game.js/", good, 404, "404 page not found\n"},
      {"/wasm/missing.js", good, 404, "404 page not found\n"},
      {"/wasm/sub", good, 404, "404 page not found\n"},
      {"/wasm/game.wasm", R"({"files":{}})", 500, "Missing published WASM hash\n"},
      {"/wasm/game.wasm", R"({"source_commit":"x"})", 500, "Missing published WASM hash\n"},
      {"/wasm/game.wasm", "not json", 500, "build record: invalid JSON\n"},
      // The record matters only to the module.
      {"/wasm/game.js", "not json", 200, "launch();"},
  };
  for (const auto& c : cases) {
    const httpResponse res = get(c.target, {}, "/", clientFixture(c.record));
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
    expectIsolated(res, c.target);
  }
}

TEST_F(BrowserClient, AFullWorldRefusesOnlyThePage) {
  services->playerLimit = std::make_shared<playerLimit>(1);
  // The limit is 1, so this one admission fills the world and has to come before the requests.
  // worldClient is incomplete here and the address is really that of a worldServices, so it can
  // serve as an identity but must not be read through.
  ASSERT_TRUE(admit(services->playerLimit, 5, reinterpret_cast<const worldClient*>(services.get())));
  const httpResponse page = get("/");
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.header("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(get("/wasm/index.html").status, 503);
  // A browser opening the page gets the page, under the same status, and
  // says the rest itself; anything else keeps the plain refusal.
  struct acceptCase {
    std::string accept;
    bool page;
  };
  // A wildcard does not count as asking for the page, and text/htmlx shows that the type is
  // matched whole, not by its start. The last case puts text/html second, in capitals, with spaces
  // and a parameter around it.
  for (const acceptCase& c : {acceptCase{"", false},
                              {"*/*", false},
                              {"application/json, text/plain", false},
                              {"text/htmlx", false},
                              {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
                              {"application/xml; q=0.9 , TEXT/HTML ;q=0.8", true}}) {
    std::vector<httpHeader> headers;
    // An empty accept stands for a request without the header, not for a header with an empty
    // value.
    if (!c.accept.empty()) headers.push_back({"Accept", c.accept});
    const httpResponse res = get("/", headers);
    EXPECT_EQ(res.status, 503) << c.accept;
    // A full world is a passing state, so the refusal must not be stored. The served page says
    // no-cache instead, which is why expectIsolated is not used here.
    EXPECT_EQ(res.header("Cache-Control"), "no-store") << c.accept;
    EXPECT_EQ(res.header("Cross-Origin-Embedder-Policy"), "require-corp") << c.accept;
    EXPECT_EQ(res.header("Content-Type"), c.page ? "text/html; charset=utf-8" : "text/plain; charset=utf-8")
        << c.accept;
    EXPECT_EQ(res.contentBytes(), c.page ? "<base href=\"/\"><i>/</i>" : "Server full. Please try again later.\n")
        << c.accept;
  }
  // The page sent under the 503 can do its part only if its own files still load.
  EXPECT_EQ(get("/wasm/game.js").status, 200);
  EXPECT_EQ(get("/wasm/game.wasm").status, 200);
}

}  // namespace
}  // namespace qv
