#pragma once
// The layer check: reads the layering table (server/layers.txt) and every
// source file under server/, and lists each place where a folder reaches a
// folder its line does not allow, or where Asio leaks out of the network layer.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv::layers {

struct layerTable {
  std::vector<std::string> order;                     // lowest first
  std::map<std::string, std::set<std::string>> uses;  // folder -> folders it may include
  std::map<std::string, std::set<std::string>> flags;
  // Peer groups: folders listed one after another under one group name may
  // include each other (their calls go both ways); a later folder may name
  // the group for all of its members.
  std::map<std::string, std::string> group;                 // folder -> its group
  std::map<std::string, std::vector<std::string>> members;  // group -> folders
  // What each line names, as written (folders and groups), for the check that
  // every named permission is used.
  std::map<std::string, std::vector<std::string>> declared;
  bool has(const std::string& folder, const std::string& flag) const;
  // Whether code in `folder` may include headers of `target`.
  bool allows(const std::string& folder, const std::string& target) const;
};

// Parses the table; problems with the table itself (a folder named before it
// is listed, a folder listed twice, a group split by another folder, a line
// that cannot be read) are added to `problems`.
layerTable parseLayers(std::string_view text, std::vector<std::string>& problems);

// Checks every .hpp and .cpp under `serverDir` against the table; one line
// per problem, "file:line: what", sorted by file.
std::vector<std::string> checkTree(const layerTable& table, const std::filesystem::path& serverDir);

// Every permission a line of the table names that no #include of that folder
// uses (a group counts as used when any of its members is included):
// "layers.txt: <folder> names <target>, which none of its includes uses".
std::vector<std::string> checkUnusedPermissions(const layerTable& table, const std::filesystem::path& serverDir);

// The vocabulary headers name each wire number once (message types and action
// codes, stat numbers, identity types and function codes); a constant defined
// elsewhere with one of their numbers is a second name for it. Stats are small
// numbers that other constants share, so for them only a constant whose name
// says it is a stat ("...Stat", "...StatID") counts; action codes (small, with
// a meaning per message) are not checked. The item flag bits beside the stats
// ("item<Word>Flag") count for a constant whose name has the word ("NoDrop",
// "Unique"), written as a number or as 1 << n. Identity types and function
// codes are 50000 to 57999: any decimal literal in that range outside
// comments and strings, elsewhere than protocol/identity_types.hpp, is a
// bare one ("bare number N; name it in protocol/identity_types.hpp").
std::vector<std::string> checkVocabulary(const std::filesystem::path& serverDir);

// SQL text lives in database/ only, as named functions: a string elsewhere
// that holds a statement is found, on the line its first literal starts.
// Adjacent literals count as one string and raw strings are read whole;
// comments and character literals are skipped. A statement: "SELECT " or
// "WITH x AS" first, "SELECT ... FROM", "INSERT|REPLACE INTO", "UPDATE x SET",
// "DELETE FROM", "CREATE|DROP TABLE|INDEX|VIEW|TRIGGER", "ALTER TABLE",
// "PRAGMA x", or transaction control (BEGIN, COMMIT, ROLLBACK, SAVEPOINT,
// RELEASE) as the whole string.
std::vector<std::string> checkSQLPlacement(const std::filesystem::path& serverDir);

// The documents (README.md, docs/*.md and server/*/README.md under `root`, the
// source tree's top) name files in backticks; each such name must name a file
// of the tree, so that a renamed or removed file leaves no stale mention. A
// name is a code span holding a path that ends in ".hpp", ".cpp" or ".*" (a
// header and its source), where "*" stands for any part of one path step; it
// names a file when some file's path below `root` is the name or ends with "/"
// and the name. Fenced code blocks are not read, and build/, node_modules/ and
// hidden folders hold no file of the tree. One line per name that names none:
// "<document>:<line>: `<name>` names no file".
std::vector<std::string> checkDocumentedFiles(const std::filesystem::path& root);

}  // namespace qv::layers
