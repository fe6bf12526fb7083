/*
 * Checks the text that serverListText builds and the choice dimensionList makes between two
 * versions. A request for the target path takes its version from the asset tree, while other paths
 * get the fixed 11.0. Small trees with one version file, or none, show which paths depend on it.
 */
#include "assets/server_list.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Compared byte for byte, so the CRLF after each line, the last included, is part of what is
// expected.
const std::string classicDefault =
    "STARTINFO\r\n"
    "connect=127.0.0.1\r\n"
    "description=Local Tessaly\r\n"
    "version=11.0\r\n"
    "ports=7500\r\n"
    "url=http://127.0.0.1:8080/messages\r\n"
    "ENDINFO\r\n";

embeddedFS withVersion(std::string content) {
  return embeddedFS::fromFiles({{std::string(clientVersionPath), std::move(content)}});
}

TEST(ServerList, DefaultPortsByteForByte) {
  EXPECT_EQ(serverListText("11.0", 7500, 8080), classicDefault);
  // The tree holds 14.9.1, yet this path must still answer 11.0.
  auto text = dimensionList(withVersion("14.9.1"), "/dimensions.txt", 7500, 8080);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, classicDefault);
}

TEST(ServerList, PortsGoIntoTheirLines) {
  EXPECT_EQ(serverListText("11.0", 7600, 18081),
            "STARTINFO\r\nconnect=127.0.0.1\r\ndescription=Local Tessaly\r\nversion=11.0\r\nports=7600\r\n"
            "url=http://127.0.0.1:18081/messages\r\nENDINFO\r\n");
}

TEST(ServerList, OnlyTheTargetPathReadsVersionId) {
  // The blanks and line end around the version must be trimmed before it goes into the list.
  const embeddedFS assets = withVersion(" \t14.9.1_EP1\r\n");
  struct pathCase {
    const char* path;
    const char* version;
  };
  // The match is on the exact path: another case, a prefix or a missing leading slash falls back
  // to 11.0.
  for (const auto& c : {pathCase{"/target/dimensions.txt", "14.9.1_EP1"}, pathCase{"/dimensions.txt", "11.0"},
                        pathCase{"/client/dimensions.txt", "11.0"}, pathCase{"/x/target/dimensions.txt", "11.0"},
                        pathCase{"target/dimensions.txt", "11.0"}, pathCase{"/TARGET/dimensions.txt", "11.0"},
                        pathCase{"/targetdimensions.txt", "11.0"}}) {
    SCOPED_TRACE(c.path);
    auto text = dimensionList(assets, c.path, 7500, 8080);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, serverListText(c.version, 7500, 8080));
  }
}

TEST(ServerList, MissingVersionIdFailsOnlyTheTargetPath) {
  const embeddedFS empty;
  auto target = dimensionList(empty, "/target/dimensions.txt", 7500, 8080);
  ASSERT_FALSE(target);
  EXPECT_TRUE(is(target.error(), fileNotExist()));
  EXPECT_EQ(target.error().message(), "open vorlund-assets-14.9.1/version.id: file does not exist");
  auto classic = dimensionList(empty, "/dimensions.txt", 7500, 8080);
  ASSERT_TRUE(classic);
  EXPECT_EQ(*classic, classicDefault);
}

TEST(ServerList, ShippedTreeHasAVersion) {
  auto version = targetClientVersion(embeddedFiles().sub("assets"));
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_FALSE(version->empty());
  // Whitespace left inside the version would break its line in the list.
  EXPECT_EQ(version->find_first_of(" \t\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qv
