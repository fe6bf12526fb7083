/*
 * Compares the table from Versions with the files embedded in the executable. Each file of the
 * client tree must have a row whose tag is the quoted SHA-256 of its bytes, and files outside that
 * tree must have none. PathAliases is checked for the one help file stored under a different name
 * from the client's.
 */
#include "assets/versions.hpp"

#include "assets/embedded_fs.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <string>

namespace qv {
namespace {

// The 32-byte digest becomes 64 hex digits, 66 characters with the quotes.
std::string quotedSHA256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr), 1);
  std::string out = "\"";
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out + "\"";
}

const std::string root = std::string(clientTreeName) + "/";
const std::string helpStored = root + "cd_image/text/help/What _s-This General Help.txt";
const std::string helpClient = root + "cd_image/text/help/What 's-This General Help.txt";

TEST(Versions, EveryClientFileHasItsDigestAsTag) {
  const embeddedFS assets = embeddedFiles().sub("assets");
  std::size_t clientFiles = 0;
  std::map<std::string, std::string> tagOfContent;
  for (const auto& path : assets.files()) {
    const auto it = Versions().find(path);
    if (!path.starts_with(root)) {
      EXPECT_EQ(it, Versions().end()) << path << " lies outside the client tree";
      continue;
    }
    ++clientFiles;
    ASSERT_NE(it, Versions().end()) << path;
    auto bytes = assets.readFile(path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(it->second, quotedSHA256(*bytes)) << path;
    // Identical bytes, identical tag; different bytes, different tag.
    auto [known, added] = tagOfContent.emplace(std::string(*bytes), it->second);
    EXPECT_EQ(known->second, it->second) << path;
  }
  EXPECT_GT(clientFiles, 0u);
  // Each client file was found above, so equal counts leave no room for extra rows.
  EXPECT_EQ(Versions().size(), clientFiles) << "a version names a file that is not embedded";
  EXPECT_LT(tagOfContent.size(), clientFiles) << "the generated tree holds two identical files";
}

TEST(Versions, TagsAreQuotedLowerCaseHex) {
  for (const auto& [path, tag] : Versions()) {
    ASSERT_EQ(tag.size(), 66u) << path;
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    // Searching from 1 skips the opening quote, and the first character that is not a digit must
    // be the closing one at 65.
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 1), 65u) << path << " " << tag;
  }
}

TEST(Versions, OnlyTheClientTreeHasRows) {
  for (const auto& [path, tag] : Versions()) {
    EXPECT_TRUE(path.starts_with(root)) << path;
    EXPECT_FALSE(path.starts_with("client/") || path.starts_with("maps/")) << path;
  }
  EXPECT_FALSE(Versions().contains("client/index.html"));
  EXPECT_FALSE(Versions().contains("maps/tiles/0/0/0.png"));
  // Directories have no row, only files.
  EXPECT_FALSE(Versions().contains(root));
  EXPECT_FALSE(Versions().contains(root + "cd_image"));
}

TEST(Versions, HelpFileIsStoredUnderItsAlias) {
  ASSERT_TRUE(Versions().contains(helpStored));
  ASSERT_TRUE(PathAliases().contains(helpStored));
  // The alias leads from stored name to client name; the client name is a key in neither table.
  EXPECT_EQ(PathAliases().at(helpStored), helpClient);
  EXPECT_FALSE(Versions().contains(helpClient));
  EXPECT_FALSE(PathAliases().contains(helpClient));
  EXPECT_EQ(PathAliases().size(), 1u);
  EXPECT_TRUE(embeddedFiles().sub("assets").exists(helpStored));
  EXPECT_FALSE(embeddedFiles().sub("assets").exists(helpClient));
}

}  // namespace
}  // namespace qv
