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

}  // namespace qv::layers
