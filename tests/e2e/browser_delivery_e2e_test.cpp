// The browser client's delivery on the real executable and the shipped
// content: the page and the compressed module, the asset tree and manifest,
// the flattened resource index checked against the index file, the start-up
// chunks against the data file, and profile uploads of a signed-in
// administrator.
#include "support/http_client.hpp"
#include "world_e2e.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::testing {
namespace {

// Sends one request on a fresh connection. "Connection: close" makes the server end the stream
// after its reply, which is what lets readToEnd return before its 60 seconds are up. The headers
// are pasted in right before Content-Length, so each must be a whole line ending in \r\n. Failures
// to connect, write or read come back as an error for the caller to judge, not as a failed check.
result<httpReply> browserRequest(int port, std::string_view method, std::string_view target,
                                 std::string_view headers = {}, std::string_view body = {}) {
  auto c = tcpClient::connect(port);
  if (!c) return fail(c.error());
  const std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", method,
                  target, port, headers, body.size(), body);
  if (error e = c->write(request)) return fail(e);
  auto raw = c->readToEnd(std::chrono::seconds(60));
  if (!raw) return fail(raw.error());
  return parseHTTPReply(*raw);
}

// Reads four bytes, lowest first: 01 02 00 00 gives 0x201, or 513. The step through unsigned char
// matters where char is signed: a byte from 0x80 up would otherwise be sign-extended and set all
// the higher bits. No bounds check beyond the caller's: at + 4 must not pass the end.
std::uint32_t wordLE(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// The four bytes highest first: 0x01020304 gives 01 02 03 04. The result is four characters long
// even when some are zero.
std::string wordBE(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string wordBytesLE(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

struct BrowserDeliveryE2E : worldE2E {
  result<httpReply> get(std::string_view target, std::string_view headers = {}) {
    return browserRequest(ports.http, "GET", target, headers);
  }
  result<httpReply> head(std::string_view target, std::string_view headers = {}) {
    return browserRequest(ports.http, "HEAD", target, headers);
  }
};

TEST_F(BrowserDeliveryE2E, PageModuleAssetsIndexAndStartup) {
  start();
  // The page under every name: the same bytes and validator.
  std::string pageTag;
  for (const std::string target : {"/", "/wasm/", "/wasm/index.html"}) {
    auto page = get(target);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->status, 200) << target;
    EXPECT_NE(page->body.find("<base href=\"/\">"), std::string::npos) << target;
    EXPECT_EQ(page->body.find("__QV_BASE_URL__"), std::string::npos) << target;
    EXPECT_EQ(page->headers["cross-origin-opener-policy"], "same-origin");
    EXPECT_EQ(page->headers["cross-origin-embedder-policy"], "require-corp");
    EXPECT_EQ(page->headers["cache-control"], "no-cache");
    const std::string tag = page->headers["etag"];
    // The two quotes, 64 characters and the 14 of the suffix checked next: 80 in all.
    EXPECT_EQ(tag.size(), 1 + 64 + 14 + 1) << tag;
    EXPECT_TRUE(tag.ends_with("-index.html-2f\"")) << tag;
    // The first name sets the tag; the other two are compared with it.
    if (pageTag.empty()) pageTag = tag;
    EXPECT_EQ(tag, pageTag);
  }
  // An error reply must carry the embedder policy too, not just the page.
  auto missing = get("/wasm/a//b");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->headers["cross-origin-embedder-policy"], "require-corp");
  // The query string has to survive the redirect to the name with the slash.
  auto redirect = get("/wasm?x=1");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->headers["location"], "/wasm/?x=1");

  // The module: compressed bytes whose SHA-256 is the validator.
  auto module = get("/wasm/game.wasm");
  ASSERT_TRUE(module);
  EXPECT_EQ(module->status, 200);
  EXPECT_EQ(module->headers["content-encoding"], "br");
  EXPECT_EQ(module->headers["content-type"], "application/wasm");
  EXPECT_EQ(module->headers["etag"], "\"" + sha256Hex(module->body) + "\"");
  auto cached = head("/wasm/game.wasm", "If-None-Match: " + module->headers["etag"] + "\r\n");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 304);
  EXPECT_EQ(cached->body, "");

  // The asset root and case-insensitive names.
  auto root = get("/browser-assets/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->headers["x-qv-directory"], "1");
  // Directory entries are matched whole, with their 0. File entries stop after "false,", so the
  // number that follows may change with the content.
  for (const std::string name : {"[\"cd_image\",true,0]", "[\"Setupf\",true,0]", "[\"fonts\",true,0]",
                                 "[\"Prefs\",true,0]", "[\"version.id\",false,", "[\"CharCreateCamera.dat\",false,"}) {
    EXPECT_NE(root->body.find(name), std::string::npos) << name << " in " << root->body;
  }
  auto help = get("/browser-assets/cd_image/text/help");
  ASSERT_TRUE(help);
  EXPECT_NE(help->body.find("\"What 's-This General Help.txt\""), std::string::npos) << help->body;
  auto manifest = get("/browser-manifest", "Accept: application/json\r\n");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->headers["content-type"], "application/json");
  auto index = get("/browser-assets/CD_IMAGE/DATA/DB/RESOURCEDATABASE.IDX");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  const std::string indexTag = index->headers["etag"];
  // The tag begins with a quote, so substr(1, 64) takes the 64 characters inside; the manifest
  // holds them between escaped quotes. The size must be that of the body just fetched under the
  // upper-case name.
  EXPECT_NE(manifest->body.find(
                fmt::format("\"cd_image/data/db/ResourceDatabase.idx\":{{\"size\":{},\"version\":\"\\\"{}\\\"\"}}",
                            index->body.size(), indexTag.substr(1, 64))),
            std::string::npos)
      << manifest->body;
  auto text = get("/browser-manifest");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->headers["content-type"], "text/plain");
  EXPECT_NE(text->body.find("cd_image/data/db/ResourceDatabase.idx\n"), std::string::npos);
  // The range starts at byte 100000, so 416 is right only while version.id is no longer than
  // 100,000 bytes.
  auto beyond = get("/browser-assets/version.id", "Range: bytes=100000-\r\n");
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);

  // The flattened index: sorted records, each an entry of the index file.
  auto flat = get("/browser-resource-index", "If-Match: " + indexTag + "\r\n");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->status, 200);
  EXPECT_EQ(flat->headers["etag"], indexTag);
  // Fatal, since the loop below reads whole records of 12 bytes and a partial one would be read
  // past its end.
  ASSERT_EQ(flat->body.size() % 12, 0u);
  // An empty body would pass the loop without checking anything.
  EXPECT_GT(flat->body.size(), 0u);
  std::uint64_t previous = 0;
  for (std::size_t at = 0; at < flat->body.size(); at += 12) {
    const std::uint32_t type = wordLE(flat->body, at);
    const std::uint32_t id = wordLE(flat->body, at + 4);
    const std::uint32_t offset = wordLE(flat->body, at + 8);
    // Type in the upper half, id in the lower, so one comparison orders by type and then id: type
    // 1 with id 5 is 0x100000005, above any id of type 0. Equal neighbours are allowed.
    const std::uint64_t key = std::uint64_t{type} << 32 | id;
    EXPECT_LE(previous, key) << at;
    previous = key;
    // The flattened record has all three words lowest byte first; the index file has the offset
    // that way but type and id highest byte first, hence the two helpers. The search takes a match
    // at any position in the file.
    EXPECT_NE(index->body.find(wordBytesLE(offset) + wordBE(type) + wordBE(id)), std::string::npos)
        << type << " " << id;
  }
  auto stale = get("/browser-resource-index", "If-Match: \"stale\"\r\n");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 412);

  // The start-up chunks: their list and length, then the slices of the data file.
  auto startup = head("/browser-startup");
  ASSERT_TRUE(startup);
  EXPECT_EQ(startup->status, 200);
  const std::string chunkList = startup->headers["x-qv-chunks"];
  std::vector<std::uint64_t> chunks;
  for (std::size_t at = 0; at < chunkList.size();) {
    // The last number has no comma after it, so npos is cut to the length. For "3,17" the commas
    // are at 1 and 4, and the position goes 0, 2, 5, which ends the loop. An empty list gives no
    // chunks.
    const auto comma = std::min(chunkList.find(',', at), chunkList.size());
    chunks.push_back(std::stoull(chunkList.substr(at, comma - at)));
    at = comma + 1;
  }
  // Each chunk counts as a full 1 MiB: three chunks make 3145728 bytes.
  EXPECT_EQ(startup->headers["content-length"], std::to_string(chunks.size() << 20));
  auto data = get("/browser-assets/cd_image/data/db/ResourceDatabase.dat");
  ASSERT_TRUE(data);
  EXPECT_EQ(startup->headers["x-qv-asset-version"], data->headers["etag"]);
  auto streamed = get("/browser-startup");
  ASSERT_TRUE(streamed);
  std::string expected;
  // A chunk number is an offset in MiB into the data file; substr throws if one starts past its
  // end.
  for (const auto c : chunks) expected += data->body.substr(c << 20, 1 << 20);
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes, not megabytes of binary data.
  EXPECT_TRUE(streamed->body == expected) << streamed->body.size() << " " << expected.size();
}

TEST_F(BrowserDeliveryE2E, ProfileUploadsOfASignedInAdministrator) {
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeAdminSession(*db);
    ASSERT_FALSE(db->close());
  }
  start();
  const std::string session = "5f0c6a3e-8b1d-4c2a-9e7f-0123456789ab";
  const std::string cookie = "Cookie: qv_admin=abc\r\n";
  const auto upload = [&](const std::string& id, const std::string& body, const std::string& headers) {
    return browserRequest(ports.http, "POST", "/admin/browser-profile/" + id, headers, body);
  };
  // The id and body are acceptable here, so the absent cookie alone accounts for the 401.
  auto anonymous = upload(session, "{}", "");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  struct uploadCase {
    std::string id;
    std::string body;
    int status;
  };
  // In turn: an id in upper case, a body one byte over 2 MiB, two JSON values in one body, and a
  // valid one. Only the last may write, which the check of the file's exact content relies on.
  const std::vector<uploadCase> cases = {
      {"5F0C6A3E-8B1D-4C2A-9E7F-0123456789AB", "{}", 400},
      {session, std::string(2097153, ' '), 413},
      {session, "{} {}", 400},
      {session, "{\n  \"frames\": [16.7, 16.70]\n}", 204},
  };
  for (const auto& c : cases) {
    auto res = upload(c.id, c.body, cookie);
    // The server answers an oversized body before reading it and closes; the
    // client may still be writing then, and its write fails instead.
    if (c.status == 413 && !res) continue;
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.id << " " << c.body.size() << " " << res->body;
  }
  std::ifstream in(runDir() / "logs" / "profiles" / (session + ".ndjson"));
  std::stringstream ss;
  ss << in.rdbuf();
  // The upload becomes one line with its whitespace removed, while 16.70 keeps its final zero:
  // numbers are carried over as written.
  EXPECT_EQ(ss.str(), "{\"frames\":[16.7,16.70]}\n");
  // A file at the cap takes no more.
  std::filesystem::resize_file(runDir() / "logs" / "profiles" / (session + ".ndjson"), 134217728 - 2);
  auto full = upload(session, "[1,2]", cookie);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 413);
  // An oversized body also gets 413; the text shows that this one is about the file.
  EXPECT_EQ(full->body, "Profile session is full\n");
}

}  // namespace
}  // namespace qv::testing
