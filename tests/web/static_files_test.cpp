// Static files of an embedded tree: names are cleaned and refused, never
// resolved; files, directories, listings and redirects.
#include "web/static_files.hpp"

#include "serve.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Checks the static file code from the inside out: first how a requested name is cleaned, then how
// a content type is chosen, then the finished handler over a small tree. The first two are plain
// function calls. The last sends whole requests through a runtime, so prefix, decoding, redirects
// and listings are tested together.
TEST(StaticFiles, NamesAreCleanedOrRefused) {
  // std::nullopt stands for a refusal. Empty and "." parts are dropped, but a ".." part is refused
  // even where it would stay inside the tree. The name with a zero byte needs its length of 3, or
  // the string would end after "a".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"manifest.json", "manifest.json"},
      {"zones/12/0_0.png", "zones/12/0_0.png"},
      {"zones/", "zones"},
      {"./zones//12/./a.png", "zones/12/a.png"},
      {"..a/b..", "..a/b.."},  // dots inside a name are just characters
      {"..", std::nullopt},
      {"../secret", std::nullopt},
      {"zones/../manifest.json", std::nullopt},  // refused, not resolved to manifest.json
      {"zones/..", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"zones\\..\\x", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanStaticName(in), want) << in;
}

// The extension wins and its case does not matter. Without one the content decides between text
// and plain bytes; a PNG signature is not turned into image/png.
TEST(StaticFiles, ContentTypesByExtensionOrContent) {
  EXPECT_EQ(staticContentType("a/b.png", ""), "image/png");
  EXPECT_EQ(staticContentType("manifest.JSON", ""), "application/json");
  EXPECT_EQ(staticContentType("map.js", ""), "text/javascript; charset=utf-8");
  EXPECT_EQ(staticContentType("favicon.ico", ""), "image/vnd.microsoft.icon");
  EXPECT_EQ(staticContentType("readme", "plain words\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(staticContentType("blob", std::string("\x89PNG\0\0", 6)), "application/octet-stream");
}

TEST(StaticFiles, FilesDirectoriesAndRefusals) {
  netRuntime net(2);
  const embeddedFS fs = embeddedFS::fromFiles({
      {"maps/manifest.json", "{\"zones\":[]}"},
      {"maps/zones/12/0_0.png", "PNG"},
      {"maps/a&b.txt", "x"},
      {"secret.txt", "never"},
  });
  // The handler sees only what lies below maps/, so secret.txt sits just outside its root as the
  // target for the climbing paths.
  const httpHandler h = staticFiles(fs.sub("maps"), "/t/");
  struct fileCase {
    std::string target;
    int status;
    std::string body;
    std::string location = {};
  };
  // Redirects are relative: from /t/zones/12 the location 12/ leads to /t/zones/12/. Percent
  // escapes are decoded before the check, so %2e%2e and %5c are refused like the plain characters.
  const std::vector<fileCase> cases = {
      {"/t/manifest.json", 200, "{\"zones\":[]}"},
      {"/t/zones/12/0_0.png", 200, "PNG"},
      {"/t/zones/12?v=1", 301, "", "12/?v=1"},
      {"/t/manifest.json/", 301, "", "../manifest.json"},
      {"/t/", 200,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"a&amp;b.txt\">a&amp;b.txt</a>\n<a href=\"manifest.json\">manifest.json</a>\n"
       "<a href=\"zones/\">zones/</a>\n</pre>\n"},
      {"/t/missing.png", 404, "404 page not found\n"},
      {"/t/../secret.txt", 400, "invalid URL path\n"},
      {"/t/%2e%2e/secret.txt", 400, "invalid URL path\n"},
      {"/t/zones/..%5c..%5csecret.txt", 400, "invalid URL path\n"},
      {"/t//secret.txt", 400, "invalid URL path\n"},
  };
  for (const auto& c : cases) {
    const httpResponse res = testing::serveOnce(net, h, testing::makeRequest("GET", c.target));
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
    if (!c.location.empty()) {
      EXPECT_EQ(res.header("Location"), c.location) << c.target;
    }
  }
  const httpResponse png = testing::serveOnce(net, h, testing::makeRequest("GET", "/t/zones/12/0_0.png"));
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  // staticFile serves the one file it was given, whatever path is requested.
  const httpResponse one =
      testing::serveOnce(net, staticFile(fs, "secret.txt"), testing::makeRequest("GET", "/favicon.ico"));
  EXPECT_EQ(one.body, "never");
}

}  // namespace
}  // namespace qv
