#pragma once
// A read-only file tree: the archive packed into the executable at build time,
// a directory read from disk, or a map of files (test fixtures). Loaders take
// an embeddedFS so that tests can hand them fixture trees. Paths are relative,
// slash-separated, without "." or ".." elements; "" or "." names the root.
#include "task/error.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The error of a look-up of a path that does not exist (compare with `is`).
const error& fileNotExist();

struct dirEntry {
  std::string name;
  bool isDir = false;
};

class embeddedFS {
 public:
  embeddedFS();  // an empty tree

  // Parses an archive written by the packer; the bytes must outlive the tree.
  static result<embeddedFS> fromArchive(std::string_view archive);
  // Reads every file under `dir` into memory.
  static result<embeddedFS> fromDirectory(const std::string& dir);
  // A tree holding exactly these files (path to content).
  static embeddedFS fromFiles(std::map<std::string, std::string> files);

  // The bytes of a file; fileNotExist() (wrapped with the path) when absent,
  // an error when the path names a directory.
  result<std::string_view> readFile(std::string_view path) const;
  bool exists(std::string_view path) const;
  bool isDir(std::string_view path) const;
  // The entries of a directory, sorted by name.
  result<std::vector<dirEntry>> readDir(std::string_view path) const;
  // Visits `root` and everything below it in lexical order, directories before
  // their contents (entries of one directory sorted by name). A visitor error
  // stops the walk and is returned.
  error walk(std::string_view root, const std::function<error(const std::string& path, bool isDir)>& visit) const;
  // Paths matching a shell pattern ('*', '?', '[...]', '\\' escapes; no element
  // crosses '/'), sorted. A malformed pattern is an error.
  result<std::vector<std::string>> glob(std::string_view pattern) const;
  // The subtree below `dir` as a tree of its own.
  embeddedFS sub(std::string_view dir) const;

  // Every file path of the tree, sorted (for tools and tests).
  std::vector<std::string> files() const;

 private:
  struct tree;
  embeddedFS(std::shared_ptr<const tree> t, std::string prefix);
  std::string full(std::string_view path) const;
  std::shared_ptr<const tree> tree_;
  std::string prefix_;  // "" or "dir/"
};

// One path element against a shell pattern, as glob does. `bad` is set for a
// malformed pattern.
bool matchPattern(std::string_view pattern, std::string_view name, bool& bad);

// The archive linked into the executable (library qv_embedded).
const embeddedFS& embeddedFiles();

}  // namespace qv
