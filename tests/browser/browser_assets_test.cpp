// The asset route and the manifest over a small data tree: listings,
// resolution without regard to case and through the alias, backslashes,
// ranges and validators, and the manifest's two forms.
#include "browser/browser_assets.hpp"

#include "asset_fixture.hpp"
#include "web/serve.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::assetRootPrefix;
using testing::makeRequest;
using testing::serveOnce;

struct BrowserAssets : ::testing::Test {
  netRuntime net{1};
  // GoogleTest builds a new fixture object for each test, so the last test can erase a file
  // without disturbing the others.
  testing::assetFixture fixture;

  // The handler is run directly, so the path value it reads is set by hand beside the target. The
  // tree is taken from the fixture again for each request, so a change made to the fixture between
  // two requests can show in the second answer.
  httpResponse asset(const std::string& path, std::vector<httpHeader> headers = {}, std::string method = "GET") {
    httpRequest req = makeRequest(std::move(method), "/browser-assets/" + path, std::move(headers));
    req.pathValues = {{"path", path}};
    return serveOnce(net, browserAsset(fixture.tree()), std::move(req));
  }
  httpResponse manifest(std::vector<httpHeader> headers = {}) {
    return serveOnce(net, browserManifest(fixture.tree()), makeRequest("GET", "/browser-manifest", std::move(headers)));
  }
  std::string version(const std::string& path) const { return fixture.versions.at(assetRootPrefix + path); }
};

TEST_F(BrowserAssets, DirectoriesAreListedWithTheirClientFacingNames) {
  const httpResponse root = asset("");
  EXPECT_EQ(root.status, 200);
  // An entry is a name, whether it is a directory, and a size, which is 0 for directories. The
  // order is by byte value, so names with a capital come before cd_image and fonts.
  EXPECT_EQ(root.body,
            "[[\"CharCreateCamera.dat\",false,6],[\"Prefs\",true,0],[\"Setupf\",true,0],[\"cd_image\",true,0],"
            "[\"fonts\",true,0],[\"version.id\",false,7]]\n");
  EXPECT_EQ(root.header("X-QV-Directory"), "1");
  EXPECT_EQ(root.header("Content-Type"), "application/json");
  EXPECT_EQ(root.header("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(root.header("Cache-Control"), "no-cache");
  // The file's name is readme<&>.txt; the listing writes its three special characters as JSON
  // escapes, while a request uses them as they are.
  EXPECT_EQ(asset("cd_image").body,
            "[[\"data\",true,0],[\"readme\\u003c\\u0026\\u003e.txt\",false,10],[\"text\",true,0]]\n");
  // A backslash separates like a slash, and the two may be mixed in one path with letters of the
  // wrong case.
  EXPECT_EQ(asset("CD_IMAGE\\TEXT/help").body,
            "[[\"What 's-This General Help.txt\",false,9],[\"index.txt\",false,5]]\n");
  // A listing asked for as one is still a listing.
  EXPECT_EQ(asset("Prefs", {{"X-QV-Directory", "1"}}).status, 200);
}

TEST_F(BrowserAssets, FilesResolveWithoutRegardToCaseAndKeepTheirStoredVersion) {
  const std::string index = "cd_image/data/db/ResourceDatabase.idx";
  std::string upper = index;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The stored spelling, all capitals, and backslashes with mixed case must reach one file. Each
  // is compared with the stored path's contents and version, so a tag made from the requested
  // spelling would fail here.
  for (const std::string& path : {index, upper, std::string("cd_image\\data\\db\\resourcedatabase.IDX")}) {
    const httpResponse res = asset(path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.body, fixture.files.at(assetRootPrefix + index)) << path;
    EXPECT_EQ(res.header("ETag"), version(index)) << path;
    EXPECT_EQ(res.header("Cross-Origin-Resource-Policy"), "same-origin") << path;
  }
  // The help file by its client-facing name, with the stored file's version.
  const httpResponse help = asset("cd_image/text/help/WHAT 'S-THIS GENERAL HELP.TXT");
  EXPECT_EQ(help.status, 200);
  EXPECT_EQ(help.body, "help text");
  EXPECT_EQ(help.header("ETag"), fixture.versions.at(testing::storedHelp));
  EXPECT_EQ(help.header("Content-Type"), "text/plain; charset=utf-8");
  // Folding covers letter case, not punctuation: an underscore in the apostrophe's place finds
  // nothing.
  EXPECT_EQ(asset("cd_image/text/help/What _s-This General Help.txt").status, 404);
  // Validators and ranges.
  EXPECT_EQ(asset("version.id", {{"If-None-Match", version("version.id")}}).status, 304);
  // Both ends of a range are included, so 2-3 gives two bytes of the ten.
  const httpResponse part = asset("cd_image/readme<&>.txt", {{"Range", "bytes=2-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "23");
  // The last offset in a ten-byte file is 9, so a range from 10 starts past the end. The answer
  // carries the full size, so a client can ask again within it.
  const httpResponse beyond = asset("cd_image/readme<&>.txt", {{"Range", "bytes=10-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */10");
}

TEST_F(BrowserAssets, WhatIsNotThereOrNotAskedRightIsNotFound) {
  // In order: an empty segment, a parent step, a trailing slash, a leading slash, a dot segment,
  // an unknown name, a path going on below a file, and a name without its extension. The paths are
  // refused as they stand, not tidied into valid ones.
  for (const std::string path : {"a//b", "../version.id", "cd_image/", "/cd_image", "cd_image/./data", "missing",
                                 "version.id/x", "cd_image/data/db/ResourceDatabase"}) {
    const httpResponse res = asset(path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n") << path;
  }
  // A file asked for as a listing.
  EXPECT_EQ(asset("version.id", {{"X-QV-Directory", "1"}}).status, 404);
}

TEST(BrowserAssetNames, FoldingAndVersions) {
  EXPECT_TRUE(sameFoldedName("RESOURCEDATABASE.IDX", "ResourceDatabase.idx"));
  EXPECT_TRUE(sameFoldedName("ÉTÉ", "été"));
  // The Kelvin sign takes three bytes and k takes one, so names of different byte lengths can
  // still be equal and a length check up front would be wrong.
  EXPECT_TRUE(sameFoldedName("\xe2\x84\xaa", "k"));  // Kelvin sign
  EXPECT_TRUE(sameFoldedName("ΣΟΦΙΑ", "σοφια"));
  EXPECT_FALSE(sameFoldedName("a", "ab"));
  // 0xC3 and 0xE3 differ by 0x20, as a capital and its small letter do in ASCII and Latin-1.
  // Folding byte by byte as Latin-1 would wrongly match them.
  EXPECT_FALSE(sameFoldedName("\xc3", "\xe3"));  // lone bytes fold to nothing else
  const assetTable versions = {{"vorlund-assets-14.9.1/a", "\"v\""}};
  // With the second value absent the table decides, and a path without an entry gets an empty
  // version. With it present the tag is built from both numbers in hex, second one first: 4096 is
  // 1000 and 255 is ff. That holds even though the table has an entry for the path.
  EXPECT_EQ(browserAssetVersion(versions, "vorlund-assets-14.9.1/a", {3, std::nullopt}), "\"v\"");
  EXPECT_EQ(browserAssetVersion(versions, "vorlund-assets-14.9.1/b", {3, std::nullopt}), "");
  EXPECT_EQ(browserAssetVersion(versions, "vorlund-assets-14.9.1/a", {255, 4096}), "\"1000-ff\"");
}

TEST_F(BrowserAssets, TheManifestAsTextOrForExactlyJSONAsJSON) {
  const httpResponse text = manifest();
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.header("Content-Type"), "text/plain");
  EXPECT_EQ(text.header("Vary"), "Accept");
  EXPECT_EQ(text.header("Cache-Control"), "no-cache");
  // Directories end in a slash and come before their contents. The top level is not sorted here:
  // cd_image comes first and CharCreateCamera.dat last, whereas the JSON form starts with
  // CharCreateCamera.dat.
  EXPECT_EQ(text.body,
            "cd_image/\ncd_image/data/\ncd_image/data/db/\ncd_image/data/db/ResourceDatabase.dat\n"
            "cd_image/data/db/ResourceDatabase.idx\ncd_image/readme<&>.txt\ncd_image/text/\ncd_image/text/help/\n"
            "cd_image/text/help/What 's-This General Help.txt\ncd_image/text/help/index.txt\n"
            "Setupf/\nSetupf/setup.cfg\nfonts/\nfonts/fonts.cfg\nPrefs/\nPrefs/Prefs.xml\nversion.id\n"
            "CharCreateCamera.dat\n");
  // Naming application/json in a list, or with a parameter, still gives the text form.
  for (const std::string accept : {"application/json, text/plain", "application/json; q=1", "text/html"}) {
    const httpResponse listed = manifest({{"Accept", accept}});
    EXPECT_EQ(listed.header("Content-Type"), "text/plain") << accept;
    EXPECT_EQ(listed.body, text.body) << accept;
  }
  const httpResponse json = manifest({{"Accept", "application/json"}});
  EXPECT_EQ(json.header("Content-Type"), "application/json");
  EXPECT_EQ(json.header("Vary"), "Accept");
  EXPECT_TRUE(json.body.starts_with("{\"CharCreateCamera.dat\":{\"size\":6,")) << json.body;
  EXPECT_NE(json.body.find("\"Prefs/\":{\"size\":0,\"version\":\"\"}"), std::string::npos) << json.body;
  // The stored version includes its own quotes. The 64 characters after the opening one are taken
  // out and put back between escaped quotes, as a JSON string has to hold them.
  EXPECT_NE(json.body.find("\"cd_image/readme\\u003c\\u0026\\u003e.txt\":{\"size\":10,\"version\":\"\\\"" +
                           version("cd_image/readme<&>.txt").substr(1, 64) + "\\\"\"}"),
            std::string::npos)
      << json.body;
  EXPECT_NE(json.body.find("\"cd_image/text/help/What 's-This General Help.txt\":{\"size\":9,"), std::string::npos);
  EXPECT_TRUE(json.body.ends_with("}}\n"));
  // A walk that fails answers its error.
  fixture.files.erase(assetRootPrefix + "fonts/fonts.cfg");
  // A missing file turns the whole answer into an error instead of a manifest that silently lacks
  // an entry.
  EXPECT_EQ(manifest().status, 500);
}

}  // namespace
}  // namespace qv
