/*
 * Serves a read-only tree of files held in memory, built from one packed archive, a directory on
 * disk or a map of contents. Building fills a shared index of file views and derived directories;
 * every later lookup cleans its path, puts the view's prefix before it and searches that index.
 * Copies and sub-views share the same tree and differ only in their prefix. Listing, walking and
 * globbing rest on the sorted order of the file map, and globbing matches one path element at a
 * time with the pattern matcher below.
 */
#include "assets/embedded_fs.hpp"

#include "task/text.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace qv {

const error& fileNotExist() {
  static const error e("file does not exist");
  return e;
}

// Filled by one of the builders and held as const afterwards, so that views can share it without
// copying.
struct embeddedFS::tree {
  std::vector<std::string> storage;  // owned contents, when any
  // The contents are views: into `storage` when the tree owns them, otherwise into the archive
  // bytes passed to `fromArchive`.
  std::map<std::string, std::string_view> files;
  std::set<std::string> dirs;  // every directory, "" for the root

  void index() {
    dirs.insert("");
    for (const auto& [path, _] : files) {
      // Adds each parent of a file: "a/b/c.txt" gives "a" and "a/b". Directories come from file
      // paths alone, so an empty one is never known.
      for (std::size_t p = path.find('/'); p != std::string::npos; p = path.find('/', p + 1)) {
        dirs.insert(path.substr(0, p));
      }
    }
  }
};

namespace {
// Brings a lookup path to the form of the index keys: "././a/" becomes "a", and both "." and "./"
// become "", the root. A ".." is not resolved but looked up as it stands.
std::string clean(std::string_view path) {
  std::string p(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  while (p.rfind("./", 0) == 0) p.erase(0, 2);
  if (p == ".") p.clear();
  return p;
}

// A relative slash-separated path without empty, "." or ".." elements.
bool validPath(std::string_view p) {
  if (p.empty()) return false;
  for (std::size_t s = 0;;) {
    const auto e = p.find('/', s);
    const std::string_view elem = p.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s);
    // The empty-element test also refuses a leading, doubled or trailing slash: "a/" leaves ""
    // after its last slash.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (e == std::string_view::npos) return true;
    s = e + 1;
  }
}

template <typename T>
T readLE(const char* p) {
  // Copied bytewise because a field can start at any offset: paths of any length stand between the
  // entries.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

embeddedFS::embeddedFS() : embeddedFS(fromFiles({})) {}

embeddedFS::embeddedFS(std::shared_ptr<const tree> t, std::string prefix)
    : tree_(std::move(t)), prefix_(std::move(prefix)) {}

result<embeddedFS> embeddedFS::fromArchive(std::string_view a) {
  // Layout: "QVEA0001", u64 count, then per entry u32 path length, u64 offset,
  // u64 size and the path; then the contents. Offsets count from the start.
  static constexpr std::string_view magic = "QVEA0001";
  // 16 bytes are the magic and the count, 8 each; both must be present before the count is read.
  if (a.size() < 16 || a.substr(0, 8) != magic) return fail(error("embedded archive: bad header"));
  auto t = std::make_shared<tree>();
  const auto count = readLE<std::uint64_t>(a.data() + 8);
  std::size_t at = 16;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The fixed part of an entry is 4 + 8 + 8 = 20 bytes. With a single entry named "a.txt", `at`
    // runs from 16 to 36 and ends at 41.
    if (at + 20 > a.size()) return fail(error("embedded archive: truncated index"));
    const auto len = readLE<std::uint32_t>(a.data() + at);
    const auto off = readLE<std::uint64_t>(a.data() + at + 4);
    const auto size = readLE<std::uint64_t>(a.data() + at + 12);
    at += 20;
    // The size is compared with what remains after `off`, because `off + size` could wrap around
    // for huge values and pass.
    if (at + len > a.size() || off > a.size() || size > a.size() - off) {
      return fail(error("embedded archive: entry out of bounds"));
    }
    const std::string path(a.substr(at, len));
    if (!validPath(path)) return fail(errorf("embedded archive: bad path {}", quote(path)));
    // Stores a view, not a copy: the archive bytes must outlive the tree and every view handed out
    // from it.
    if (!t->files.emplace(path, a.substr(off, size)).second) {
      return fail(errorf("embedded archive: {} given twice", quote(path)));
    }
    at += len;
  }
  t->index();
  // A name cannot be a file and a directory at once.
  for (const auto& d : t->dirs) {
    if (t->files.count(d)) return fail(errorf("embedded archive: {} is a file and a directory", quote(d)));
  }
  return embeddedFS(std::move(t), "");
}

result<embeddedFS> embeddedFS::fromDirectory(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  // A missing directory wraps the shared not-exist error, as a missing file does in `readFile`;
  // other failures carry the system's message.
  if (ec == std::errc::no_such_file_or_directory)
    return fail(wrapf(fileNotExist(), "open {}: {}", dir, fileNotExist()));
  if (ec) return fail(errorf("open {}: {}", dir, ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(errorf("walk {}: {}", dir, ec.message()));
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return fail(errorf("open {}: cannot read", it->path().string()));
    std::ostringstream ss;
    ss << in.rdbuf();
    // Keys are relative to `dir` and use '/' on every platform, as the lookups expect.
    files.emplace(fs::relative(it->path(), dir).generic_string(), ss.str());
  }
  return fromFiles(std::move(files));
}

embeddedFS embeddedFS::fromFiles(std::map<std::string, std::string> files) {
  auto t = std::make_shared<tree>();
  // The reserve is required: if the vector grew, short strings would move together with their
  // characters and leave the views taken below dangling.
  t->storage.reserve(files.size());
  for (auto& [path, content] : files) {
    t->storage.push_back(std::move(content));
    // When two paths clean to the same key, the first in map order stays: "./a" wins over "a".
    t->files.emplace(clean(path), std::string_view(t->storage.back()));
  }
  t->index();
  return embeddedFS(std::move(t), "");
}

// Turns a path of this view into a key of the shared tree. The prefix is either empty or ends in
// '/', so the view's own root is the prefix without that slash: "a/b/" gives "a/b".
std::string embeddedFS::full(std::string_view path) const {
  std::string p = clean(path);
  if (prefix_.empty()) return p;
  if (p.empty()) return prefix_.substr(0, prefix_.size() - 1);
  return prefix_ + p;
}

// The answer points into the tree's contents and copies nothing; for owned contents it is valid
// only while some view of the tree lives.
result<std::string_view> embeddedFS::readFile(std::string_view path) const {
  const std::string f = full(path);
  auto it = tree_->files.find(f);
  if (it != tree_->files.end()) return it->second;
  if (tree_->dirs.count(f)) return fail(errorf("read {}: is a directory", clean(path)));
  return fail(wrapf(fileNotExist(), "open {}: {}", clean(path), fileNotExist()));
}

bool embeddedFS::exists(std::string_view path) const {
  const std::string f = full(path);
  return tree_->files.count(f) || tree_->dirs.count(f);
}

bool embeddedFS::isDir(std::string_view path) const { return tree_->dirs.count(full(path)) > 0; }

result<std::vector<dirEntry>> embeddedFS::readDir(std::string_view path) const {
  const std::string f = full(path);
  if (!tree_->dirs.count(f)) {
    if (tree_->files.count(f)) return fail(errorf("readdir {}: not a directory", clean(path)));
    return fail(wrapf(fileNotExist(), "open {}: {}", clean(path), fileNotExist()));
  }
  // The slash keeps siblings out: listing "a" looks for "a/" and so skips "ab/x". The root has an
  // empty base, which covers every file.
  const std::string base = f.empty() ? "" : f + "/";
  std::vector<dirEntry> out;
  // Files and directories below `base`, the first element of each.
  for (auto it = tree_->files.lower_bound(base);
       it != tree_->files.end() && it->first.compare(0, base.size(), base) == 0; ++it) {
    std::string_view rest = std::string_view(it->first).substr(base.size());
    const auto slash = rest.find('/');
    dirEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    // Files below one subdirectory are neighbours in the map, so comparing with the last entry is
    // enough to list that directory once.
    if (out.empty() || out.back().name != e.name) out.push_back(std::move(e));
  }
  // Path order is not name order: "a.txt" comes before "a/b" since '.' sorts before '/', yet the
  // name "a" belongs before "a.txt".
  std::sort(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  out.erase(std::unique(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name == b.name; }),
            out.end());
  return out;
}

// Depth first: a directory is visited before its entries, and those in name order. Paths are
// relative to this view, with "." for its root. The first error, from `visit` or from a listing,
// ends the whole walk and is returned.
error embeddedFS::walk(std::string_view root, const std::function<error(const std::string&, bool)>& visit) const {
  const std::string r = clean(root);
  if (!exists(r)) return wrapf(fileNotExist(), "open {}: {}", r, fileNotExist());
  std::function<error(const std::string&, bool)> rec = [&](const std::string& path, bool dir) -> error {
    if (error e = visit(path.empty() ? "." : path, dir)) return e;
    if (!dir) return {};
    auto entries = readDir(path);
    if (!entries) return entries.error();
    for (const auto& e : *entries) {
      if (error err = rec(path.empty() ? e.name : path + "/" + e.name, e.isDir)) return err;
    }
    return {};
  };
  return rec(r, isDir(r));
}

namespace {
// One UTF-8 character of `s` (an invalid byte counts as one character, as
// -1). Answers its length; s must not be empty.
std::size_t decodeRune(std::string_view s, std::int32_t& rune) {
  char32_t r = 0;
  const std::size_t n = decodeUTF8(s, r);
  rune = n == 0 ? -1 : static_cast<std::int32_t>(r);
  return n == 0 ? 1 : n;
}

// One end of a class range; a bare '-' or ']' there, or a pattern that ends
// inside the class, is malformed.
bool classChar(std::string_view& chunk, std::int32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  const std::size_t n = decodeRune(chunk, r);
  if (r < 0) return false;
  chunk.remove_prefix(n);
  // A class still needs its ']' after this character, so an exhausted chunk is malformed. This
  // also lets the caller look at `chunk[0]` right after a success.
  return !chunk.empty();
}

// The leading stars of a pattern, and the chunk up to the next star outside a
// class.
void scanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  // "*a*b" gives a star and the chunk "a" and leaves "*b" for the next call. Several stars in a
  // row count as one.
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inClass = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // Skips the escaped character, so that "\*" does not end the chunk. A lone backslash at the
      // end stays in the chunk, where `matchChunk` reports it.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inClass = true;
    } else if (c == ']') {
      inClass = false;
    } else if (c == '*' && !inClass) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

enum class chunkMatch { matched, failed, bad };

// Matches a star-free chunk against the start of `s`; on a match `s` keeps
// the rest. The whole chunk is read even after a mismatch so that a
// malformed chunk is always reported.
chunkMatch matchChunk(std::string_view chunk, std::string_view& s) {
  bool failed = false;
  std::string_view rest = s;
  while (!chunk.empty()) {
    // Once `failed` is set, `rest` is no longer read, and the loop goes on only to check the
    // syntax. Below, a cleared flag means that `rest` holds at least one byte.
    if (!failed && rest.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        std::int32_t r = 0;
        if (!failed) rest.remove_prefix(decodeRune(rest, r));
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        for (int ranges = 0;; ++ranges) {
          // A ']' closes the class only after one range, so "[]" is malformed rather than an empty
          // class.
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          std::int32_t lo = 0, hi = 0;
          if (!classChar(chunk, lo)) return chunkMatch::bad;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!classChar(chunk, hi)) return chunkMatch::bad;
          }
          // A single character is the range lo = hi. A reversed range such as "z-a" matches
          // nothing but is no error.
          if (lo <= r && r <= hi) match = true;
        }
        // A class never matches the separator.
        if (match == negated || r == '/') failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (rest[0] == '/') failed = true;
          std::int32_t r = 0;
          // Takes a whole UTF-8 character, so '?' covers a letter of several bytes.
          rest.remove_prefix(decodeRune(rest, r));
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return chunkMatch::bad;
        [[fallthrough]];
      default:
        if (!failed) {
          // Literals are compared byte by byte; an escaped character arrives here after its
          // backslash was dropped.
          if (chunk[0] != rest[0]) failed = true;
          rest.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return chunkMatch::failed;
  s = rest;
  return chunkMatch::matched;
}
}  // namespace

// Works chunk by chunk: each is placed at the leftmost position its star allows and never moved
// again, since a later star can absorb whatever that leaves. `bad` is set for a malformed pattern,
// and the answer is then false.
bool matchPattern(std::string_view pattern, std::string_view name, bool& bad) {
  bad = false;
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    scanChunk(pattern, star, chunk);
    // A trailing star matches the rest of the element.
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t = name;
    chunkMatch m = matchChunk(chunk, t);
    // The last chunk must use up the name; an earlier one may leave a rest for the chunks after
    // it. With a star before it, this is the try where the star takes nothing.
    if (m == chunkMatch::matched && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (m == chunkMatch::bad) {
      bad = true;
      return false;
    }
    bool found = false;
    if (star) {
      // The star takes one more character each round, never a '/'.
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        t = name.substr(i + 1);
        m = matchChunk(chunk, t);
        if (m == chunkMatch::matched) {
          // The last chunk matched too early, so the star takes more. For "*a" on "aaa" the first
          // round leaves "a" over, and the second ends exactly at the end.
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          found = true;
          break;
        }
        if (m == chunkMatch::bad) {
          bad = true;
          return false;
        }
      }
    }
    if (found) continue;
    // No match; the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      scanChunk(pattern, star, chunk);
      std::string_view none;
      // Against an empty name a chunk can only fail or be malformed, which is all that matters
      // here.
      if (matchChunk(chunk, none) == chunkMatch::bad) {
        bad = true;
        return false;
      }
    }
    return false;
  }
  // The pattern is used up, so the name must be too; an empty pattern matches only an empty name.
  return name.empty();
}

result<std::vector<std::string>> embeddedFS::glob(std::string_view pattern) const {
  const std::string pat = clean(pattern);
  std::vector<std::string_view> parts;
  for (std::size_t s = 0;;) {
    const auto e = pat.find('/', s);
    // The split ignores classes: "[a/b]" becomes "[a" and "b]", and the first of them is refused
    // as malformed.
    parts.push_back(std::string_view(pat).substr(s, e == std::string::npos ? std::string::npos : e - s));
    if (e == std::string::npos) break;
    s = e + 1;
  }
  // A malformed pattern is refused even when there is nothing to match.
  for (const auto part : parts) {
    bool bad = false;
    // The match result is ignored; an empty name is enough, since the matcher checks the whole
    // pattern even after a mismatch.
    matchPattern(part, "", bad);
    if (bad) return fail(error("syntax error in pattern"));
  }
  std::vector<std::string> current{""};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::vector<std::string> next;
    for (const auto& dir : current) {
      if (!isDir(dir)) continue;
      auto entries = readDir(dir);
      if (!entries) continue;
      for (const auto& e : *entries) {
        bool bad = false;
        const bool m = matchPattern(parts[i], e.name, bad);
        if (bad) return fail(error("syntax error in pattern"));
        if (m) next.push_back(dir.empty() ? e.name : dir + "/" + e.name);
      }
    }
    current = std::move(next);
  }
  // Going directory by directory yields "a/x" before "a.b/x", while full paths sort the other way
  // round.
  std::sort(current.begin(), current.end());
  return current;
}

// Shares the tree and only extends the prefix: `sub("b")` on a view of "a/" gets "a/b/". The
// directory is not checked, so for a missing one the lookups in the new view fail instead.
embeddedFS embeddedFS::sub(std::string_view dir) const {
  const std::string f = full(dir);
  return embeddedFS(tree_, f.empty() ? "" : f + "/");
}

// Every file below the prefix at any depth, named relative to this view. Keys with a common prefix
// are contiguous in the map, so the scan stops at the first one that lacks it.
std::vector<std::string> embeddedFS::files() const {
  std::vector<std::string> out;
  for (auto it = tree_->files.lower_bound(prefix_);
       it != tree_->files.end() && it->first.compare(0, prefix_.size(), prefix_) == 0; ++it) {
    out.push_back(it->first.substr(prefix_.size()));
  }
  return out;
}

}  // namespace qv
