// Conditional and range requests against an entity tag: the preconditions'
// order, weak and strong comparison, single and multiple ranges, and the
// answers that ignore a Range.
#include "web/serve_content.hpp"

#include "serve.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::makeRequest;

// Runs serveContent on ten fixed bytes and checks what it makes of conditional and range headers.
// The call is synchronous and fills the response it is given, so no runtime is needed. serveWith
// wraps it for the table and the multipart test, while the last test calls it directly to preset
// headers and vary the name and tag. As each byte equals its own offset, an expected body shows at
// once which range was served.
constexpr std::string_view serveBytes = "0123456789";
// The quotes belong to the tag, as in the header; a weak form puts W/ before them.
constexpr std::string_view serveTag = "\"abc\"";

// Sets Cache-Control before the call so that the tests can see it survive each outcome, refusals
// included. The content is then gathered into body, which lets the tests compare it as one string.
httpResponse serveWith(std::string method, std::vector<httpHeader> headers) {
  httpRequest req = makeRequest(std::move(method), "/x.txt", std::move(headers));
  httpResponse res;
  res.setHeader("Cache-Control", "no-cache");
  serveContent(req, res, "x.txt", serveTag, serveBytes);
  res.body = res.contentBytes();
  return res;
}

// If-Match is judged first, then If-None-Match, and Range only after both. A matching
// If-None-Match gives 304 for GET and HEAD but 412 for POST, where the client asked for nothing to
// be done if the content exists.
TEST(ServeContent, PreconditionsAndRanges) {
  struct serveCase {
    std::string method;
    std::vector<httpHeader> headers;
    int status;
    std::string body;          // compared unless the status is 206 with several parts
    std::string contentRange;  // "" when absent
  };
  const std::string whole(serveBytes);
  // Ranges are inclusive and cut to the ten bytes: 8-100 becomes 8-9, and the suffix -3 starts at
  // 10 - 3 = 7. A suffix longer than the content gives all of it, still as 206. Of 0-1 and 20-30
  // only the first can be met, and a single survivor is answered plainly, not as multipart. If
  // none can be met, as with 10-20, the answer is 416 with the size alone.
  const std::vector<serveCase> cases = {
      {"GET", {}, 200, whole, ""},
      {"GET", {{"If-None-Match", "\"abc\""}}, 304, "", ""},
      {"GET", {{"If-None-Match", "W/\"abc\""}}, 304, "", ""},
      {"HEAD", {{"If-None-Match", "\"x\", W/\"abc\""}}, 304, "", ""},
      {"GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"GET", {{"If-None-Match", "\"abcd\""}}, 200, whole, ""},
      {"POST", {{"If-None-Match", "\"abc\""}}, 412, "412 Precondition Failed\n", ""},
      {"GET", {{"If-Match", "\"zzz\""}}, 412, "412 Precondition Failed\n", ""},
      // If-Match compares strongly.
      {"GET", {{"If-Match", "W/\"abc\""}}, 412, "412 Precondition Failed\n", ""},
      {"GET", {{"If-Match", "\"zzz\", \"abc\""}}, 200, whole, ""},
      {"GET", {{"If-Match", "*"}}, 200, whole, ""},
      {"GET", {{"If-Match", "\"abc\""}, {"If-None-Match", "\"abc\""}}, 304, "", ""},
      {"GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"GET", {{"Range", "bytes=-30"}}, 206, whole, "bytes 0-9/10"},
      {"GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"GET", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"GET", {{"Range", "bytes=0-1, 20-30"}}, 206, "01", "bytes 0-1/10"},
      {"GET", {{"Range", "bytes=10-20"}}, 416, "416 Requested Range Not Satisfiable\n", "bytes */10"},
      {"GET", {{"Range", "bytes=-0"}}, 416, "416 Requested Range Not Satisfiable\n", "bytes */10"},
      // More than the whole (overlaps), an unknown unit, a malformed set: the whole.
      {"GET", {{"Range", "bytes=0-9,0-9"}}, 200, whole, ""},
      {"GET", {{"Range", "items=0-1"}}, 200, whole, ""},
      {"GET", {{"Range", "bytes=5-2"}}, 200, whole, ""},
      {"GET", {{"Range", "bytes=a-b"}}, 200, whole, ""},
      // A Range under If-Range: only the current strong tag keeps it.
      {"GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"abc\""}}, 206, "0", "bytes 0-0/10"},
      {"GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}}, 200, whole, ""},
      {"GET", {{"Range", "bytes=0-0"}, {"If-Range", "W/\"abc\""}}, 200, whole, ""},
      {"GET", {{"Range", "bytes=0-0"}, {"If-Range", "Tue, 15 Nov 1994 08:12:31 GMT"}}, 200, whole, ""},
      // Ranges belong to GET (and HEAD, which answers as GET would).
      {"POST", {{"Range", "bytes=0-0"}}, 200, whole, ""},
      {"HEAD", {{"Range", "bytes=1-1"}}, 206, "1", "bytes 1-1/10"},
  };
  for (const auto& c : cases) {
    std::string shown = c.method;
    for (const auto& h : c.headers) shown += " " + h.name + ": " + h.value;
    const httpResponse res = serveWith(c.method, c.headers);
    EXPECT_EQ(res.status, c.status) << shown;
    // HEAD rows compare a body too: serveContent leaves the bytes in the response for HEAD as it
    // does for GET.
    EXPECT_EQ(res.body, c.body) << shown;
    EXPECT_EQ(res.header("Content-Range"), c.contentRange) << shown;
    // A refusal is no representation: it has no tag of one.
    EXPECT_EQ(res.header("ETag"), c.status >= 400 ? "" : serveTag) << shown;
    EXPECT_EQ(res.header("Cache-Control"), "no-cache") << shown;
    // A 304 carries the tag but no type, since it brings no content. The type of 412 and 416
    // answers is not checked here.
    if (c.status == 304) {
      EXPECT_EQ(res.header("Content-Type"), "") << shown;
    } else if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << shown;
      EXPECT_EQ(res.header("Accept-Ranges"), "bytes") << shown;
    }
  }
}

TEST(ServeContent, SeveralRangesAnswerMultipart) {
  // The suffix -2 means bytes 8-9. Together the two ranges cover four of ten bytes, fewer than the
  // whole, so they are really served in parts.
  const httpResponse res = serveWith("GET", {{"Range", "bytes=0-1,-2"}});
  ASSERT_EQ(res.status, 206);
  const std::string type(res.header("Content-Type"));
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is not known beforehand, so it is read from the header and used to build the
  // expected body. The ASSERT above guarantees that the first equals sign is the one before it.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(res.body, "--" + boundary +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/10\r\n\r\n01\r\n--" +
                          boundary +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 8-9/10\r\n\r\n89\r\n--" +
                          boundary + "--\r\n");
  // Too many ranges are refused rather than served.
  std::string many = "bytes=0-0";
  // One range is there already, so the loop ends with one more than the limit.
  for (std::size_t i = 0; i < maxByteRanges; ++i) many += ",0-0";
  EXPECT_EQ(serveWith("GET", {{"Range", many}}).status, 416);
}

TEST(ServeContent, HeadersAlreadySetStayAndTheTypeFollowsTheName) {
  httpRequest req = makeRequest("GET", "/game.wasm");
  httpResponse res;
  // Both headers describe the content as the browser will see it. The name passed below ends in
  // .br, and a type worked out from it must not replace the one already set.
  res.setHeader("Content-Type", "application/wasm");
  res.setHeader("Content-Encoding", "br");
  serveContent(req, res, "game.wasm.br", "\"t\"", "\x1b\x00", nullptr);
  EXPECT_EQ(res.header("Content-Type"), "application/wasm");
  EXPECT_EQ(res.header("Content-Encoding"), "br");

  // Here nothing is preset, so the type comes from the name's extension, and an empty tag sends no
  // ETag header.
  httpRequest js = makeRequest("GET", "/a.js");
  httpResponse jsRes;
  serveContent(js, jsRes, "a.js", "", "x");
  EXPECT_EQ(jsRes.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(jsRes.header("ETag"), "");
  // Without a tag only "*" matches.
  httpRequest cond = makeRequest("GET", "/a.js", {{"If-Match", "\"\""}});
  httpResponse condRes;
  serveContent(cond, condRes, "a.js", "", "x");
  EXPECT_EQ(condRes.status, 412);
}

}  // namespace
}  // namespace qv
