/*
 * Checks a file tree that can be filled from a list of files, a directory on disk or a packed
 * archive, and that answers the same reads, listings, walks and patterns whichever way it was
 * made. The first tests share one small tree whose names are chosen to expose ordering mistakes.
 * The disk tests write files to a temporary directory, load them directly, then run the pack tool
 * on them and read the archive back. The last test builds archives by hand to reach indexes that
 * the reader must refuse.
 */
#include "assets/embedded_fs.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using strings = std::vector<std::string>;

// Every byte value once, so that nothing is lost or translated.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Directories are not listed, since they follow from the paths: "a/b/y" makes both "a" and "a/b".
// In byte order "-" and "." come before "/", so sorting whole paths would put "a-b" and "a.txt"
// ahead of "a/x". The empty file and the file with all byte values cover the extremes of content.
embeddedFS fixture() {
  return embeddedFS::fromFiles({
      {"a.txt", "A"},
      {"a/x", "X"},
      {"a/b/y", "Y"},
      {"a-b", "-"},
      {"b/z.bin", allBytes()},
      {"c", ""},
      {"d/caf\u00e9", "accent"},
  });
}

// Records the visits in order and marks directories with a trailing slash, so one list shows both
// the order and the kind of entry.
strings walked(const embeddedFS& t, std::string_view root) {
  strings out;
  const error e = t.walk(root, [&](const std::string& path, bool isDir) {
    out.push_back(path + (isDir ? "/" : ""));
    return error();
  });
  EXPECT_FALSE(e) << e.message();
  return out;
}

strings names(const std::vector<dirEntry>& entries) {
  strings out;
  for (const auto& e : entries) out.push_back(e.name + (e.isDir ? "/" : ""));
  return out;
}

TEST(EmbeddedFS, ReadFile) {
  const embeddedFS t = fixture();
  EXPECT_EQ(t.readFile("a/x").value(), "X");
  EXPECT_EQ(t.readFile("./a/b/y").value(), "Y");
  EXPECT_EQ(t.readFile("b/z.bin").value(), allBytes());
  EXPECT_EQ(t.readFile("c").value(), "");

  // "a.txt/x" tries to pass through a file, and "A.TXT" shows that case matters. The error must
  // name the path that was asked for.
  for (const char* missing : {"nope", "a/nope", "a.txt/x", "A.TXT"}) {
    auto r = t.readFile(missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_TRUE(is(r.error(), fileNotExist())) << r.error().message();
    EXPECT_NE(r.error().message().find(missing), std::string::npos) << r.error().message();
  }
  auto dir = t.readFile("a/b");
  ASSERT_FALSE(dir);
  // Reading a directory fails, but not as a missing file, so callers can tell the two cases apart.
  EXPECT_FALSE(is(dir.error(), fileNotExist()));

  EXPECT_TRUE(t.exists("a/b") && t.isDir("a/b") && t.exists("a.txt") && !t.isDir("a.txt"));
  EXPECT_TRUE(t.isDir("") && t.isDir("."));
  EXPECT_FALSE(t.exists("a/b/z"));
}

TEST(EmbeddedFS, ReadDirIsSortedByName) {
  const embeddedFS t = fixture();
  EXPECT_EQ(names(t.readDir(".").value()), (strings{"a/", "a-b", "a.txt", "b/", "c", "d/"}));
  EXPECT_EQ(names(t.readDir("a").value()), (strings{"b/", "x"}));
  EXPECT_EQ(names(t.readDir("a/b/").value()), (strings{"y"}));
  auto missing = t.readDir("zz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), fileNotExist()));
  EXPECT_FALSE(t.readDir("a.txt"));
  // An empty tree still has a root, so listing it succeeds with no entries.
  EXPECT_TRUE(embeddedFS().readDir(".").value().empty());
}

TEST(EmbeddedFS, WalkIsLexicalWithDirectoriesBeforeTheirContents) {
  const embeddedFS t = fixture();
  // Entries of one directory in name order, and a directory's contents
  // right after it: "a" and all below it come before "a-b" and "a.txt",
  // although "a-b" < "a/b" as whole paths.
  EXPECT_EQ(walked(t, "."),
            (strings{"./", "a/", "a/b/", "a/b/y", "a/x", "a-b", "a.txt", "b/", "b/z.bin", "c", "d/", "d/caf\u00e9"}));
  EXPECT_EQ(walked(t, "a"), (strings{"a/", "a/b/", "a/b/y", "a/x"}));
  // A walk that starts at a file visits just that file.
  EXPECT_EQ(walked(t, "a/x"), (strings{"a/x"}));

  // The visits are ".", "a" and "a/b", so a count of three shows that the walk ends at the
  // callback's error, which comes back unchanged.
  const error stop("stop");
  int visits = 0;
  const error e = t.walk(".", [&](const std::string& path, bool) {
    ++visits;
    return path == "a/b" ? stop : error();
  });
  EXPECT_EQ(e, stop);
  EXPECT_EQ(visits, 3);
  EXPECT_TRUE(is(t.walk("nope", [](const std::string&, bool) { return error(); }), fileNotExist()));
}

TEST(EmbeddedFS, MatchPattern) {
  struct testCase {
    const char* pattern;
    std::string name;
    bool match;
  };
  // Neither "*" nor "?" nor a negated set matches "/", so a pattern never crosses a directory
  // level by itself. Characters are counted, not bytes: "?" takes a two-byte letter whole.
  const std::vector<testCase> cases = {
      {"", "", true},         {"", "a", false},           {"abc", "abc", true},   {"*", "", true},
      {"*", "abc", true},     {"*", "a/b", false},        {"a*", "a", true},      {"a*c", "abbbc", true},
      {"a*c", "abcd", false}, {"a*b*c", "axbxbxc", true}, {"*x", "xxx", true},    {"a*/b", "abc/b", true},
      {"a*b", "a/b", false},  {"?", "a", true},           {"?", "", false},       {"?", "ab", false},
      {"a?c", "a/c", false},  {"?", "\u00e9", true},  // one character, two bytes
      {"[a-c]", "b", true},   {"[a-c]", "d", false},      {"[abc]", "c", true},   {"[^x]", "x", false},
      {"[^x]", "y", true},    {"[^a-c]", "b", false},     {"[a-c]x", "bx", true}, {"[\u00e0-\u00ff]", "\u00e9", true},
      {"[\\]]", "]", true},   {"[\\-]", "-", true},       {"[^a]", "/", false},   {"\\*", "*", true},
      {"\\*", "a", false},    {"\\?x", "?x", true},       {"a\\[b", "a[b", true},
  };
  for (const auto& c : cases) {
    // The flag starts out wrong on purpose, so the matcher has to clear it for a well-formed
    // pattern. The loop below starts it at false for the opposite reason.
    bool bad = true;
    EXPECT_EQ(matchPattern(c.pattern, c.name, bad), c.match) << c.pattern << " " << c.name;
    EXPECT_FALSE(bad) << c.pattern;
  }
  // Malformed patterns are reported even when the name fails earlier.
  for (const char* pattern : {"[", "[]", "[^]", "[]a]", "[a-", "[a-]", "[-a]", "[a", "a\\", "[\\", "x*[", "a[b-"}) {
    bool bad = false;
    // With "x*[" the name already fails at its first letter, yet the open bracket at the end must
    // still be found.
    EXPECT_FALSE(matchPattern(pattern, "zzz", bad)) << pattern;
    EXPECT_TRUE(bad) << pattern;
  }
}

TEST(EmbeddedFS, Glob) {
  const embeddedFS t = fixture();
  struct testCase {
    const char* pattern;
    strings want;
  };
  const std::vector<testCase> cases = {
      {"*", {"a", "a-b", "a.txt", "b", "c", "d"}},
      {"a*", {"a", "a-b", "a.txt"}},
      {"?", {"a", "b", "c", "d"}},
      {"[a-b]", {"a", "b"}},
      {"[^a]", {"b", "c", "d"}},
      {"*.txt", {"a.txt"}},
      {"a/*", {"a/b", "a/x"}},
      {"*/*", {"a/b", "a/x", "b/z.bin", "d/caf\u00e9"}},
      {"*/*/*", {"a/b/y"}},
      {"d/caf?", {"d/caf\u00e9"}},
      {"a.txt", {"a.txt"}},
      {"a.txt/*", {}},
      {"nope", {}},
      {"\\*", {}},
  };
  for (const auto& c : cases) {
    auto r = t.glob(c.pattern);
    ASSERT_TRUE(r) << c.pattern;
    EXPECT_EQ(*r, c.want) << c.pattern;
  }
  // Malformed, whether or not anything could have matched.
  for (const char* pattern : {"[", "a/[b-", "nope/[", "*/\\"}) {
    auto r = t.glob(pattern);
    ASSERT_FALSE(r) << pattern;
    EXPECT_EQ(r.error().message(), "syntax error in pattern");
  }
  EXPECT_FALSE(embeddedFS().glob("["));
}

TEST(EmbeddedFS, SubIsATreeOfItsOwn) {
  const embeddedFS a = fixture().sub("a");
  EXPECT_EQ(a.readFile("x").value(), "X");
  EXPECT_EQ(a.files(), (strings{"b/y", "x"}));
  EXPECT_EQ(names(a.readDir(".").value()), (strings{"b/", "x"}));
  EXPECT_EQ(walked(a, "."), (strings{"./", "b/", "b/y", "x"}));
  EXPECT_EQ(a.glob("*").value(), (strings{"b", "x"}));
  EXPECT_TRUE(is(a.readFile("a.txt").error(), fileNotExist()));
  const embeddedFS b = a.sub("b");
  EXPECT_EQ(b.readFile("y").value(), "Y");
  EXPECT_EQ(b.files(), (strings{"y"}));
  // A missing directory gives an empty tree rather than an error, so a mistyped name shows up only
  // when something is read from it.
  EXPECT_TRUE(fixture().sub("nope").files().empty());
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-embedded-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Files go below "tree", which leaves the directory above it free for the archive. The pack tool
  // therefore cannot pick up its own output.
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((dir_ / "tree" / rel).parent_path());
    std::ofstream(dir_ / "tree" / rel, std::ios::binary) << content;
  }
  std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

// The files of the fixture on disk; the last one in path order has a size
// that is a multiple of 16, so the archive carries no padding after it.
std::map<std::string, std::string> diskFiles() {
  // The map keeps its paths sorted, and the tests rely on that when they compare the keys with
  // files(). The large file leaves a remainder of 3 when divided by 16, so it needs 13 bytes of
  // padding before the next content, while the 32 bytes of the last file need none.
  return {
      {"bytes.bin", allBytes()},
      {"empty", ""},
      {"nested/deep/large.dat", std::string(100'003, 'q')},
      {"nested/one.txt", "one\n"},
      {"zz.bin", std::string(32, '\x7f')},
  };
}

TEST_F(TempDir, FromDirectoryReadsEveryFile) {
  for (const auto& [path, content] : diskFiles()) put(path, content);
  auto t = embeddedFS::fromDirectory((dir_ / "tree").string());
  ASSERT_TRUE(t) << t.error().message();
  strings want;
  for (const auto& [path, content] : diskFiles()) {
    want.push_back(path);
    EXPECT_EQ(t->readFile(path).value(), content) << path;
  }
  EXPECT_EQ(t->files(), want);
  auto missing = embeddedFS::fromDirectory((dir_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), fileNotExist()));
}

TEST_F(TempDir, PackedArchiveReadsBackByteForByte) {
  for (const auto& [path, content] : diskFiles()) put(path, content);
  put("CMakeLists.txt", "build source");  // build files are left out
  put("code.cpp", "int x;");
  put(".hidden", "h");
  const fs::path out = dir_ / "archive.bin";
  // The tool takes the output path and then a name with the directory to store under it, so the
  // packed paths begin with "data/".
  const std::string cmd = std::string(QV_PACK_TOOL) + " " + out.string() + " data=" + (dir_ / "tree").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  // The tree views its contents inside this string, so the string must outlive the tree and stay
  // unchanged.
  const std::string archive = slurp(out);
  auto t = embeddedFS::fromArchive(archive);
  ASSERT_TRUE(t) << t.error().message();
  strings want;
  for (const auto& [path, content] : diskFiles()) {
    want.push_back("data/" + path);
    auto got = t->readFile("data/" + path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, content) << path;
    // Contents are viewed in place, 16-byte aligned within the archive.
    EXPECT_EQ((got->data() - archive.data()) % 16, 0) << path;
  }
  // The full list is compared, which also proves that the build files, the source file and the
  // hidden file were left out.
  EXPECT_EQ(t->files(), want);
  EXPECT_EQ(t->sub("data").readFile("nested/one.txt").value(), "one\n");

  // Any cut of the archive is refused.
  for (std::size_t n = 0; n < archive.size(); n += (n < 4096 ? 1 : 997)) {
    EXPECT_FALSE(embeddedFS::fromArchive(std::string_view(archive).substr(0, n))) << n;
  }
  // The steps may miss the cut of a single byte, so it is tried separately. It removes real
  // content because no padding follows the last file.
  EXPECT_FALSE(embeddedFS::fromArchive(std::string_view(archive).substr(0, archive.size() - 1)));
  std::string badMagic = archive;
  badMagic[3] = 'X';
  EXPECT_FALSE(embeddedFS::fromArchive(badMagic));
  std::string hugeCount = archive;
  // Bytes 8 to 15 hold the number of entries. Setting them all to 0xff claims far more entries
  // than the archive could hold, and the reader must refuse that count.
  std::memset(hugeCount.data() + 8, 0xff, 8);
  EXPECT_FALSE(embeddedFS::fromArchive(hugeCount));
}

// An archive of the packer's layout with the given index entries.
std::string archiveOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Appends the raw bytes of a value, so its type decides the field's width. The casts below are
  // therefore part of the layout.
  auto put = [](std::string& s, auto v) { s.append(reinterpret_cast<const char*>(&v), sizeof v); };
  std::string index = "QVEA0001";
  put(index, static_cast<std::uint64_t>(entries.size()));
  std::uint64_t indexSize = index.size();
  // An entry takes 4 bytes for the path length, 8 for the offset, 8 for the size, and then the
  // path. Offsets count from the start of the archive, so the full index size must be known first:
  // for "a/b" and "c" it is 16 + 23 + 21 = 60, which puts the contents at 60 and 61.
  for (const auto& e : entries) indexSize += 20 + e.first.size();
  std::string data;
  for (const auto& [path, content] : entries) {
    put(index, static_cast<std::uint32_t>(path.size()));
    put(index, indexSize + data.size());
    put(index, static_cast<std::uint64_t>(content.size()));
    index += path;
    data += content;
  }
  return index + data;
}

TEST(EmbeddedArchive, RefusesBadIndexes) {
  // A valid archive is read first, so the refusals below come from the entries and not from a
  // wrong layout. Its contents are not aligned to 16 bytes, which the reader accepts.
  const std::string good = archiveOf({{"a/b", "1"}, {"c", "2"}});
  auto t = embeddedFS::fromArchive(good);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->readFile("c").value(), "2");

  // Paths must be relative, without empty, "." or ".." segments, and unique. The last case uses
  // "a" both as a file and as a directory.
  const std::vector<std::vector<std::pair<std::string, std::string>>> bad = {
      {{"", "x"}},
      {{"/abs", "x"}},
      {{"a//b", "x"}},
      {{"a/", "x"}},
      {{"../up", "x"}},
      {{"a/./b", "x"}},
      {{"same", "1"}, {"same", "2"}},
      {{"a", "file"}, {"a/b", "and a directory"}},
  };
  for (const auto& entries : bad) {
    EXPECT_FALSE(embeddedFS::fromArchive(archiveOf(entries))) << entries.front().first;
  }
}

}  // namespace
}  // namespace qv
