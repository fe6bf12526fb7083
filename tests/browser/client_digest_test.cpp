#include "browser/client_digest.hpp"

#include "assets/embedded_fs.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

namespace qv {
namespace {

std::string oneShotHex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string hex;
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char c : d) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

TEST(ClientDigest, CoversClientFilesInWalkOrder) {
  // "a-b.js" sorts before "a/" as a whole path but after "a" as a directory
  // entry: the walk visits a/x.js first. Files outside client/ do not count.
  const embeddedFS tree = embeddedFS::fromFiles({
      {"client/index.html", "<p>hi</p>"},
      {"client/a/x.js", "x"},
      {"client/a-b.js", ""},
      {"client/b.wasm", std::string("\0\1\2", 3)},
      {"other/file.txt", "not part of it"},
      {"client.txt", "nor this"},
  });
  const std::string concatenated =
      "client/a/x.js\nx"
      "client/a-b.js\n"
      "client/b.wasm\n" +
      std::string("\0\1\2", 3) + "client/index.html\n<p>hi</p>";
  auto digest = computeClientDigest(tree);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, oneShotHex(concatenated));

  // Any change of a byte or a name changes it.
  auto renamed = computeClientDigest(embeddedFS::fromFiles({
      {"client/index.htm", "<p>hi</p>"},
      {"client/a/x.js", "x"},
      {"client/a-b.js", ""},
      {"client/b.wasm", std::string("\0\1\2", 3)},
  }));
  ASSERT_TRUE(renamed);
  EXPECT_NE(*renamed, *digest);
}

TEST(ClientDigest, MissingClientTreeIsAnError) {
  auto digest = computeClientDigest(embeddedFS::fromFiles({{"other/index.html", "x"}}));
  ASSERT_FALSE(digest);
  EXPECT_TRUE(is(digest.error(), fileNotExist())) << digest.error().message();
}

TEST(ClientDigest, ShippedTreeHasAClient) {
  const embeddedFS assets = embeddedFiles().sub("assets");
  ASSERT_TRUE(assets.isDir("client"));
  auto digest = computeClientDigest(assets);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(digest->size(), 64u);
}

}  // namespace
}  // namespace qv
