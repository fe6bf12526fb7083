// The layer check on small trees: a tree that keeps its layers passes, and
// each kind of wrong reach is found with its file and line.
#include "layer_check/layer_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace qv::layers {
namespace {

namespace fs = std::filesystem;

// Writes a small source tree into the temporary folder, runs one check over it and compares the
// complete list of problems, order included, so a surplus finding fails just like a missing one.
// parseLayers turns a table such as this one into the value that checkTree and
// checkUnusedPermissions work with; the checks of vocabulary, SQL and documents need only the
// tree. SetUp lays down a base tree that passes under this table, and the tests add files to it or
// replace some.
const char* table = R"(# lowest first
task:
net [asio]: task
world: task net
login [asio]: task net world
app [asio top]:
)";

class LayerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's trees.
    dir = fs::temp_directory_path() / ("qv-layers-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run left behind, and also the previous tree when a test calls SetUp
    // again for its next case.
    fs::remove_all(dir);
    write("task/error.hpp", "#pragma once\n");
    // The network header that names Asio. net/output.hpp below names neither Boost nor awaitable,
    // so a folder without the asio mark may include that one but not this one.
    write("net/conn.hpp", "#include <boost/asio/awaitable.hpp>\ntemplate <class T> using awaitable = int;\n");
    write("net/output.hpp", "#pragma once\n");
    write("world/state.hpp",
          "#include \"task/error.hpp\"\n#include \"net/output.hpp\"\n// a comment may say awaitable\n");
    write("login/login.cpp", "#include \"net/conn.hpp\"\n#include \"world/state.hpp\"\n#include <boost/asio.hpp>\n");
    // No login/login.hpp is written: an include is judged by its path even when the file does not
    // exist. The line for app names no folder at all, yet as the top it may include login.
    write("app/main.cpp", "#include \"login/login.hpp\"\n#include <boost/asio.hpp>\n");
  }
  void TearDown() override { fs::remove_all(dir); }
  // Makes the folders on the way and replaces a file that is already there, which some tests use
  // to swap a file of the base tree.
  void write(const std::string& path, const std::string& text) {
    fs::create_directories((dir / path).parent_path());
    std::ofstream(dir / path) << text;
  }
  // Problems of the table come first and those of the tree after them in one list, so an expected
  // empty list also proves that the table parsed without complaint.
  std::vector<std::string> check(const char* text = table) {
    std::vector<std::string> problems;
    const layerTable t = parseLayers(text, problems);
    for (auto& p : checkTree(t, dir)) problems.push_back(std::move(p));
    return problems;
  }
  fs::path dir;
};

TEST_F(LayerCheck, AWellLayeredTreePasses) { EXPECT_EQ(check(), std::vector<std::string>{}); }

TEST_F(LayerCheck, EachWrongReachIsFound) {
  // Each file breaks one rule and must give exactly one problem. Some texts begin with an empty
  // line to show that the line number is counted and not always 1.
  struct wrong {
    const char* file;
    const char* text;
    const char* problem;
  } cases[] = {
      {"world/up.cpp", "#include \"login/login.hpp\"\n", "world/up.cpp:1: world may not include login"},
      {"world/net.cpp", "\n#include \"net/conn.hpp\"\n",
       "world/net.cpp:2: world is not a connection-handling folder and may not include net/conn.hpp"},
      {"task/net.cpp", "#include \"net/output.hpp\"\n", "task/net.cpp:1: task may not include net"},
      {"world/io.hpp", "#include <boost/asio.hpp>\n",
       "world/io.hpp:1: only the network layer's headers may name boost/ or awaitable"},
      {"login/handler.hpp", "awaitable<int> serve();\n",
       "login/handler.hpp:1: only the network layer's headers may name boost/ or awaitable"},
      {"world/io.cpp", "#include <boost/asio/post.hpp>\n",
       "world/io.cpp:1: world is not a connection-handling folder and may not include Boost"},
      {"stray/x.cpp", "\n", "stray/x.cpp: the folder stray is not in layers.txt"},
      {"loose.cpp", "\n", "loose.cpp: source files belong in a folder of server/"},
  };
  for (const auto& c : cases) {
    // The fixture has already set up once, so this rebuilds the tree without the previous case's
    // file. The final TearDown then finds no folder, which remove_all does not treat as an error.
    SetUp();
    write(c.file, c.text);
    EXPECT_EQ(check(), std::vector<std::string>{c.problem}) << c.file;
    TearDown();
  }
}

// A header of a connection-handling folder that includes a network header
// naming Asio, directly or through its own headers, brings Asio to whoever
// includes it; one that does not is fine for everyone.
const char* layered = R"(task:
net [asio]: task
login [asio]: task net
world: task net login
app [asio top]:
)";

TEST_F(LayerCheck, AsioThroughAnotherFoldersHeaderIsFound) {
  // Here login lies below world, so its source names only the network.
  write("login/login.cpp", "#include \"net/conn.hpp\"\n");
  // Names neither Boost nor awaitable itself, so the rule for headers is kept; what matters is
  // what it brings to those who include it.
  write("login/login.hpp", "#include \"net/conn.hpp\"\n");
  // One step further away from net/conn.hpp, to show that the search follows a chain of headers.
  write("login/outer.hpp", "#include \"login/login.hpp\"\n");
  write("login/plain.hpp", "#include \"net/output.hpp\"\n");
  write("world/fine.cpp", "#include \"login/plain.hpp\"\n");
  // login may include these headers because it carries the asio mark, and world/fine.cpp reaches
  // only net/output.hpp.
  EXPECT_EQ(check(layered), std::vector<std::string>{});
  // In the second case the chain runs from login/outer.hpp through login/login.hpp to
  // net/conn.hpp. The problem names the include as world wrote it and the network header at the
  // end of the chain.
  struct wrong {
    const char* file;
    const char* text;
    const char* problem;
  } cases[] = {
      {"world/direct.cpp", "#include \"login/login.hpp\"\n",
       "world/direct.cpp:1: world is not a connection-handling folder and may not include login/login.hpp (it brings "
       "in net/conn.hpp)"},
      {"world/chain.hpp", "\n#include \"login/outer.hpp\"\n",
       "world/chain.hpp:2: world is not a connection-handling folder and may not include login/outer.hpp (it brings "
       "in net/conn.hpp)"},
  };
  for (const auto& c : cases) {
    // Wipes the login headers too, so they are written again for every case.
    SetUp();
    write("login/login.cpp", "#include \"net/conn.hpp\"\n");
    write("login/login.hpp", "#include \"net/conn.hpp\"\n");
    write("login/outer.hpp", "#include \"login/login.hpp\"\n");
    write(c.file, c.text);
    EXPECT_EQ(check(layered), std::vector<std::string>{c.problem}) << c.file;
    TearDown();
  }
}

// Rules that call each other both ways sit in one group: its folders include
// each other, a folder above names the group, and between groups the table
// still points only downwards.
const char* grouped = R"(task:
net [asio]: task
world: task net
combat (rules): task net world
npc_rules (rules): task world
chat [asio] (rules): task net world
login [asio]: task net world
dispatch: task world rules
app [asio top]:
)";

TEST_F(LayerCheck, PeerFoldersOfAGroupIncludeEachOther) {
  // The line for combat names only task, net and world; npc_rules and chat are allowed because
  // they share its group.
  write("combat/fights.cpp", "#include \"npc_rules/pets.hpp\"\n#include \"chat/team.hpp\"\n");
  write("npc_rules/pets.cpp", "#include \"combat/fights.hpp\"\n#include \"world/state.hpp\"\n");
  write("chat/team.cpp", "#include \"combat/fights.hpp\"\n#include \"net/conn.hpp\"\n");
  // dispatch names the group rules instead of its folders and may include any of them.
  write("dispatch/dispatch.cpp", "#include \"combat/fights.hpp\"\n#include \"npc_rules/pets.hpp\"\n");
  EXPECT_EQ(check(grouped), std::vector<std::string>{});
  // A group opens nothing beyond itself. login is listed above the group but does not name it, so
  // it may not include npc_rules. combat names net and shares a group with chat, yet the asio mark
  // of chat does not extend to it, so net/conn.hpp stays closed.
  struct wrong {
    const char* file;
    const char* text;
    const char* problem;
  } cases[] = {
      {"world/up.cpp", "#include \"combat/fights.hpp\"\n", "world/up.cpp:1: world may not include combat"},
      {"npc_rules/up.cpp", "#include \"dispatch/dispatch.hpp\"\n",
       "npc_rules/up.cpp:1: npc_rules may not include dispatch"},
      {"combat/up.cpp", "#include \"login/login.hpp\"\n", "combat/up.cpp:1: combat may not include login"},
      {"login/up.cpp", "#include \"npc_rules/pets.hpp\"\n", "login/up.cpp:1: login may not include npc_rules"},
      {"combat/net.cpp", "#include \"net/conn.hpp\"\n",
       "combat/net.cpp:1: combat is not a connection-handling folder and may not include net/conn.hpp"},
  };
  for (const auto& c : cases) {
    SetUp();
    write(c.file, c.text);
    EXPECT_EQ(check(grouped), std::vector<std::string>{c.problem}) << c.file;
    TearDown();
  }
}

TEST_F(LayerCheck, AGroupIsListedInOnePiece) {
  std::vector<std::string> problems;
  parseLayers("task:\na (g): task\nb: task\nc (g): task\nd (b): task\ne: g\n", problems);
  EXPECT_EQ(problems,
            (std::vector<std::string>{"layers.txt:4: the group g is split; list its folders one after another",
                                      "layers.txt:5: the group b has the name of a folder"}));
}

TEST_F(LayerCheck, TheTableItselfMustPointDownwards) {
  std::vector<std::string> problems;
  parseLayers("task: world\nworld: task\nworld:\nbad line\n", problems);
  EXPECT_EQ(problems, (std::vector<std::string>{"layers.txt:1: task names world, which is not listed above it",
                                                "layers.txt:3: world is listed twice", "layers.txt:4: no colon"}));
}

TEST_F(LayerCheck, APermissionNoIncludeUsesIsFound) {
  std::vector<std::string> problems;
  // world names net and task and includes both; net and login name task
  // without including it; a group counts as used through any of its members.
  const layerTable t = parseLayers(
      "task:\nnet [asio]: task\nworld: task net\nlogin [asio]: task net world\n"
      "a (g): task\nb (g): task\nuser: g\n",
      problems);
  // The only use of task within group g. The permission of b therefore counts as used, while a,
  // which has no files, is reported.
  write("b/b.hpp", "#include \"task/error.hpp\"\n");
  // Reaches the group through b alone, which is enough for user's permission on g.
  write("user/u.cpp", "#include \"b/b.hpp\"\n");
  EXPECT_EQ(checkUnusedPermissions(t, dir),
            (std::vector<std::string>{"layers.txt: net names task, which none of its includes uses",
                                      "layers.txt: login names task, which none of its includes uses",
                                      "layers.txt: a names task, which none of its includes uses"}));
}

TEST_F(LayerCheck, AVocabularyNumberNamedAgainIsFound) {
  write("protocol/message_types.hpp",
        "inline constexpr std::uint32_t pingMessage = 0x1234ABCD;\ninline constexpr std::uint32_t walkAction = 22;\n");
  write("protocol/identity_types.hpp", "inline constexpr std::uint32_t containerIdentity = 51017;\n");
  // The number 27 belongs to a stat here, so a constant elsewhere counts as a copy only if its
  // name claims to be a stat: lifeStat does, slots does not.
  write("stats/stat_ids.hpp", "inline constexpr std::uint32_t healthStat = 27;\n");
  // Same numbers under names that do not claim the vocabulary's kind, and
  // uses of the names, are fine; a comment is never read.
  write("world/fine.cpp",
        "constexpr std::uint32_t slots = 27;\nconstexpr std::uint16_t walkSpeed = 22;\n"
        "// constexpr std::uint32_t oldContainer = 51017;\nauto x = containerIdentity;\n");
  // The same values in other spellings: lower-case hex digits, a signed type and a suffix. They
  // are compared as numbers, and the problem prints them in decimal, so 0x1234abcd appears as
  // 305441741.
  write("world/again.cpp",
        "constexpr std::uint32_t bagType = 51017;\nstatic constexpr std::uint32_t pingType = 0x1234abcd;\n"
        "constexpr std::int32_t lifeStat = 27;\nconstexpr std::uint32_t lifeStatID = 27u;\n");
  EXPECT_EQ(checkVocabulary(dir),
            (std::vector<std::string>{
                "world/again.cpp:1: bagType names 51017 again; use containerIdentity from protocol/identity_types.hpp",
                "world/again.cpp:2: pingType names 305441741 again; use pingMessage from protocol/message_types.hpp",
                "world/again.cpp:3: lifeStat names 27 again; use healthStat from stats/stat_ids.hpp",
                "world/again.cpp:4: lifeStatID names 27 again; use healthStat from stats/stat_ids.hpp"}));
}

// Identity numbers are named only in their header: a bare one in code is
// found however it is written, but not in a comment, a text, a longer number
// or a hex or float literal; an item flag bit is found under any name with
// its word, as a number or as a shift.
TEST_F(LayerCheck, ABareIdentityNumberAndACopiedItemFlagAreFound) {
  write("protocol/identity_types.hpp", "inline constexpr std::uint32_t containerIdentity = 51017;\n");
  write("stats/stat_ids.hpp",
        "inline constexpr std::uint32_t flagsStat = 0;\ninline constexpr std::uint32_t itemNoDropFlag = 0x4000000;\n"
        "inline constexpr std::uint32_t itemUniqueFlag = 0x8000000;\n");
  // 49999 and 58000 lie just outside the range of identity numbers, whose ends 50000 and 57999 are
  // both found in the next file. 1'51017 is the longer number 151017. dialogueFlag has the value
  // of itemUniqueFlag but lacks the word Unique, so it is no copy.
  write("world/fine.cpp",
        "// 51017 in a comment\nauto t = \"item 51017\"; char c = '5';\nauto a = 510170 + 0x51017 + 5101.7 + 49999 + "
        "58000;\nauto b = containerIdentity; auto n = 1'51017;\n"
        "constexpr std::uint32_t dialogueFlag = 0x8000000;\n/* 53019\n 51100 */ int k = 0;\n");
  // 53019 has no name in the header and is found all the same, because the range decides. The
  // shift 1u << 27 is worked out to 134217728, which equals 0x8000000.
  write("world/bare.cpp",
        "putU32(m, 0, 51017);\n"                                        // 1
        "const std::array<std::uint32_t, 2> w{53019u, 50000};\n"        // 2
        "if (generator == 51103UL) return;\n"                           // 3
        "constexpr std::uint32_t shopNoDrop = 0x4000000;\n"             // 4
        "constexpr std::uint32_t movedUniqueFlag = 1u << 27;\n"         // 5
        "constexpr std::uint32_t bagType = 51017; auto x = 57999;\n");  // 6
  EXPECT_EQ(checkVocabulary(dir),
            (std::vector<std::string>{
                "world/bare.cpp:1: bare number 51017; name it in protocol/identity_types.hpp",
                "world/bare.cpp:2: bare number 53019; name it in protocol/identity_types.hpp",
                "world/bare.cpp:2: bare number 50000; name it in protocol/identity_types.hpp",
                "world/bare.cpp:3: bare number 51103; name it in protocol/identity_types.hpp",
                "world/bare.cpp:4: shopNoDrop names 67108864 again; use itemNoDropFlag from stats/stat_ids.hpp",
                "world/bare.cpp:5: movedUniqueFlag names 134217728 again; use itemUniqueFlag from stats/stat_ids.hpp",
                "world/bare.cpp:6: bagType names 51017 again; use containerIdentity from protocol/identity_types.hpp",
                "world/bare.cpp:6: bare number 57999; name it in protocol/identity_types.hpp"}));
}

TEST_F(LayerCheck, SQLTextOutsideDatabaseIsFound) {
  // The same kind of text is allowed in this folder, so nothing is expected for it.
  write("database/rows.cpp", "auto q = \"SELECT id FROM items WHERE id=?\";\n");
  write("world/fine.cpp",
        "auto label = \"Select a player\";\n// \"DELETE FROM items\" in a comment\nauto t = \"UPDATE\";\n");
  write("world/rows.cpp",
        "auto a = db.queryValue<int>(\n    \"SELECT COUNT(*) \"\n    \"FROM items\");\n"
        "tx.exec(\"INSERT OR REPLACE INTO t VALUES (?)\", 1);\nauto b = \"UPDATE world SET n=1\";\n"
        "auto c = \"x\"; auto d = \"DELETE FROM buddies\";\n");
  EXPECT_EQ(checkSQLPlacement(dir),
            (std::vector<std::string>{
                "world/rows.cpp:2: SQL text outside database/", "world/rows.cpp:4: SQL text outside database/",
                "world/rows.cpp:5: SQL text outside database/", "world/rows.cpp:6: SQL text outside database/"}));
}

// A statement is found however the literal is written: split over adjacent
// literals, in a raw string over several lines, or as transaction control and
// schema text; words in prose, comments and characters are not statements.
TEST_F(LayerCheck, SQLTextInAnyLiteralFormIsFound) {
  // Each piece could throw a simple scanner off: a raw string holding a quote and two slashes, a
  // digit separator, a quote as a character, and slashes inside a literal. The last line joins to
  // one text that does not begin with a statement.
  write("world/prose.cpp",
        "auto a = \"Begin the mission\"; auto b = \"COMMIT your changes\";\n"
        "auto c = R\"js(var s = '\"'; // SELECT is a word here\n"
        "select.value = 'FROM';)js\";\n"
        "/* \"SELECT id\n   FROM items\" */ int n = 1'000; char q = '\"'; auto d = \"Select a slot\";\n"
        "auto e = \"http://x\" \"SELECT\";\n");
  write("world/statements.cpp",
        "s.exec(\"BEGIN\");\n"                                      // 1
        "s.exec(\"ROLLBACK\"); s.exec(\"COMMIT\");\n"               // 2
        "auto q = R\"sql(SELECT id\n"                               // 3
        "  FROM items)sql\";\n"                                     // 4
        "auto r = \"SELECT\"\n"                                     // 5
        "    \" id FROM npcs\";\n"                                  // 6
        "auto d = \"DROP TABLE items\";\n"                          // 7
        "auto e = \"REPLACE INTO t VALUES (1)\";\n"                 // 8
        "auto f = u8\"SAVEPOINT one\";\n"                           // 9
        "auto g = \"BEGIN IMMEDIATE\";\n"                           // 10
        "auto h = \"CREATE TEMP VIEW v AS SELECT 1\";\n"            // 11
        "auto i = \"ALTER TABLE items ADD COLUMN x\";\n"            // 12
        "auto j = \"WITH t AS (VALUES (1)) SELECT * FROM t\";\n");  // 13
  std::vector<std::string> want;
  for (int line : {1, 2, 3, 5, 7, 8, 9, 10, 11, 12, 13})
    want.push_back("world/statements.cpp:" + std::to_string(line) + ": SQL text outside database/");
  EXPECT_EQ(checkSQLPlacement(dir), want);
}

// A backticked file name in a document must name a file of the tree: by its
// path below the top, by its path's tail, or with "*" for part of a step and
// ".*" for a header and its source. Prose, bare extensions, fenced blocks and
// files under build/ count for nothing.
TEST_F(LayerCheck, ADocumentNamingNoFileIsFound) {
  write("server/net/conn.hpp", "\n");
  write("server/net/conn.cpp", "\n");
  write("server/world/state.hpp", "\n");
  write("server/browser/browser_launch.cpp", "\n");
  write("tests/e2e/flood_test.cpp", "\n");
  // Exists on disk, yet a document that names it is still reported, since files under build/ do
  // not count.
  write("build/ci/gone_batch.cpp", "\n");
  // Every name here fits a file or counts for nothing except `net_tcp.hpp`, which stays wrong
  // throughout, so its problem is part of the list expected in each case.
  write("server/net/README.md",
        "Files: `conn.*`, `net/conn.hpp`, `world/state.hpp`, `server/world/state.hpp`, `browser/browser_*.cpp`,\n"
        "the `.cpp` files, `tests/e2e/flood_test.cpp`, `conn.hpp::read`, `net_tcp.hpp`.\n");
  const std::string fine = "`net/conn.hpp` and `conn.*`\n";
  // `world/conn.hpp` is wrong although both the folder and a file of that name exist, because they
  // do not belong together. A span that runs over a line end must not upset the line count. The
  // last case expects nothing: notes.md below server/ is not checked, while a README.md there is.
  struct testCase {
    const char* file;
    std::string text;
    std::vector<std::string> problems;
  } cases[] = {
      {"docs/a.md", fine, {}},
      {"docs/a.md",
       "one\n`tcp.*` and `world/conn.hpp`\n",
       {"docs/a.md:2: `tcp.*` names no file", "docs/a.md:2: `world/conn.hpp` names no file"}},
      {"docs/a.md", "a span `over\nlines` then\n`gone_batch.cpp`\n", {"docs/a.md:3: `gone_batch.cpp` names no file"}},
      {"docs/a.md", "```\n`old.cpp`\n```\n`net/*.hpp` `nope/*.cpp`\n", {"docs/a.md:4: `nope/*.cpp` names no file"}},
      {"README.md", "x\n\n`state.cpp`\n", {"README.md:3: `state.cpp` names no file"}},
      {"server/world/README.md", "`onet/conn.hpp`\n", {"server/world/README.md:1: `onet/conn.hpp` names no file"}},
      {"server/world/notes.md", "`gone.hpp`\n", {}},
  };
  for (const auto& c : cases) {
    write(c.file, c.text);
    std::vector<std::string> want{"server/net/README.md:2: `net_tcp.hpp` names no file"};
    // Problems follow the order of the documents: those of server/world/README.md come after
    // server/net/README.md, those of the other files before it.
    want.insert(c.file == std::string("server/world/README.md") ? want.end() : want.begin(), c.problems.begin(),
                c.problems.end());
    EXPECT_EQ(checkDocumentedFiles(dir), want) << c.file << ": " << c.text;
    // The tree is kept between cases here, so only the case's own document is removed.
    fs::remove(dir / c.file);
  }
}

}  // namespace
}  // namespace qv::layers
