// Profile uploads: the compaction that keeps strings and number spellings,
// the refusals of the route, and a batch through the writer onto its line.
#include "browser/browser_profile.hpp"

#include "web/serve.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace qv {
namespace {

using testing::makeRequest;
using testing::serveOnce;

TEST(ProfileJSON, CompactionKeepsStringsAndNumbersAsSpelled) {
  struct jsonCase {
    std::string in;
    // nullopt stands for refused text. No accepted case yields an empty string, since empty or
    // blank input is refused too.
    std::optional<std::string> out;
  };
  const std::vector<jsonCase> cases = {
      {" { \"a b\" : [ 1 , 2.50 , -0 , 1E+3 , 1e-7 ] ,\n\t\"c\" : { } , \"d\":[ ] } ",
       "{\"a b\":[1,2.50,-0,1E+3,1e-7],\"c\":{},\"d\":[]}"},
      {"\"  \\\" \\\\ \\/ \\b\\f\\n\\r\\t \\u00e9 \\uD83D\\uDE00 é  \"",
       "\"  \\\" \\\\ \\/ \\b\\f\\n\\r\\t \\u00e9 \\uD83D\\uDE00 é  \""},
      {"true", "true"},
      {"\r\n null \r\n", "null"},
      {"[false,[[[]]],{\"x\":{\"y\":[{}]}}]", "[false,[[[]]],{\"x\":{\"y\":[{}]}}]"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{} {}", std::nullopt},
      {"1 2", std::nullopt},
      {"[1,]", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {"{\"a\" 1}", std::nullopt},
      {"{1:2}", std::nullopt},
      {"[01]", std::nullopt},
      {"[1.]", std::nullopt},
      {"[.5]", std::nullopt},
      {"[+1]", std::nullopt},
      {"[1e]", std::nullopt},
      {"[NaN]", std::nullopt},
      {"\"a\tb\"", std::nullopt},
      {"\"\\x\"", std::nullopt},
      {"\"\\u12g4\"", std::nullopt},
      {"\"open", std::nullopt},
      {"[1", std::nullopt},
      {"]", std::nullopt},
      {"tru", std::nullopt},
      {"nulls", std::nullopt},
  };
  // The comparison is of exact bytes: 2.50 must not become 2.5, nor the 30-digit integer a rounded
  // double, so numbers have to be copied, not converted.
  for (const auto& c : cases) EXPECT_EQ(compactProfileJSON(c.in), c.out) << c.in;
  // Depth is no problem: no recursion.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(compactProfileJSON(deep), deep);
}

// Members are initialised in the order declared, so dir must stay above writer, which starts on a
// path below it. The process id in the name keeps test programs that run at the same time out of
// each other's files.
struct ProfileUpload : ::testing::Test {
  netRuntime net{1};
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qv-profile-" + std::to_string(::getpid()));
  profileWriter writer = profileWriter::start((dir / "profiles").string());

  void TearDown() override {
    // Stop comes before the removal, so that the writer is not still at work in a directory being
    // deleted. The test below has already stopped it by then, so a second stop must do no harm.
    writer.stop();
    std::filesystem::remove_all(dir);
  }
  httpResponse upload(const std::string& session, std::string body) {
    httpRequest req = makeRequest("POST", "/admin/browser-profile/" + session);
    // The handler is called directly, with no route match to fill pathValues, so the session is
    // entered by hand.
    req.pathValues = {{"session", session}};
    req.body = std::move(body);
    return serveOnce(net, browserProfileUpload(writer), std::move(req));
  }
  std::string stored(const std::string& session) const {
    std::ifstream in(dir / "profiles" / (session + ".ndjson"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(ProfileUpload, RefusalsAndAStoredBatch) {
  const std::string session = "5f0c6a3e-8b1d-4c2a-9e7f-0123456789ab";
  struct uploadCase {
    std::string session;
    std::string body;
    int status;
    std::string answer;
  };
  // With its two quotes the string is exactly maxProfileBatch bytes. One more space makes it too
  // large even though compaction would drop that space, so the limit counts the body as received.
  std::string exact = "\"" + std::string(maxProfileBatch - 2, 'x') + "\"";
  const std::vector<uploadCase> cases = {
      {"5F0C6A3E-8B1D-4C2A-9E7F-0123456789AB", "{}", 400, "Invalid profile session\n"},
      {"../../x", "{}", 400, "Invalid profile session\n"},
      {session, exact + " ", 413, "Profile batch too large or unreadable\n"},
      {session, "{} {}", 400, "Invalid profile JSON\n"},
      {session, "", 400, "Invalid profile JSON\n"},
      {session, "{\n  \"frames\": [ 16.7, 16.70 ],\n  \"name\": \"a  b\"\n}\n", 204, ""},
      {session, exact, 204, ""},
  };
  for (const auto& c : cases) {
    const httpResponse res = upload(c.session, c.body);
    EXPECT_EQ(res.status, c.status) << c.session << " " << c.body.size();
    EXPECT_EQ(res.body, c.answer) << c.session << " " << c.body.size();
  }
  // The writer is still running at this point, so a 204 must mean that the line can already be
  // read. The file holds just the two accepted batches in upload order, each on one line; the
  // refused ones left nothing.
  EXPECT_TRUE(stored(session) == "{\"frames\":[16.7,16.70],\"name\":\"a  b\"}\n" + exact + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "profiles" / "5F0C6A3E-8B1D-4C2A-9E7F-0123456789AB.ndjson"));
  // A stopped writer takes nothing.
  writer.stop();
  EXPECT_EQ(upload(session, "{}").status, 503);
}

}  // namespace
}  // namespace qv
