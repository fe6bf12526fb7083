#include "assets/embedded_fs.hpp"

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

struct embeddedFS::tree {
  std::vector<std::string> storage;            // owned contents, when any
  std::map<std::string, std::string_view> files;
  std::set<std::string> dirs;                  // every directory, "" for the root

  void index() {
    dirs.insert("");
    for (const auto& [path, _] : files) {
      for (std::size_t p = path.find('/'); p != std::string::npos; p = path.find('/', p + 1)) {
        dirs.insert(path.substr(0, p));
      }
    }
  }
};

namespace {
std::string clean(std::string_view path) {
  std::string p(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  while (p.rfind("./", 0) == 0) p.erase(0, 2);
  if (p == ".") p.clear();
  return p;
}

template <typename T>
T readLE(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

embeddedFS::embeddedFS() : embeddedFS(std::make_shared<tree>(), "") {}

embeddedFS::embeddedFS(std::shared_ptr<const tree> t, std::string prefix) : tree_(std::move(t)), prefix_(std::move(prefix)) {}

result<embeddedFS> embeddedFS::fromArchive(std::string_view a) {
  // Layout: "QVEA0001", u64 count, then per entry u32 path length, u64 offset,
  // u64 size and the path; then the contents. Offsets count from the start.
  static constexpr std::string_view magic = "QVEA0001";
  if (a.size() < 16 || a.substr(0, 8) != magic) return fail(error("embedded archive: bad header"));
  auto t = std::make_shared<tree>();
  const auto count = readLE<std::uint64_t>(a.data() + 8);
  std::size_t at = 16;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 20 > a.size()) return fail(error("embedded archive: truncated index"));
    const auto len = readLE<std::uint32_t>(a.data() + at);
    const auto off = readLE<std::uint64_t>(a.data() + at + 4);
    const auto size = readLE<std::uint64_t>(a.data() + at + 12);
    at += 20;
    if (at + len > a.size() || off > a.size() || size > a.size() - off) {
      return fail(error("embedded archive: entry out of bounds"));
    }
    t->files.emplace(std::string(a.substr(at, len)), a.substr(off, size));
    at += len;
  }
  t->index();
  return embeddedFS(std::move(t), "");
}

result<embeddedFS> embeddedFS::fromDirectory(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return fail(errorf("open {}: {}", dir, ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(errorf("walk {}: {}", dir, ec.message()));
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return fail(errorf("open {}: cannot read", it->path().string()));
    std::ostringstream ss;
    ss << in.rdbuf();
    files.emplace(fs::relative(it->path(), dir).generic_string(), ss.str());
  }
  return fromFiles(std::move(files));
}

embeddedFS embeddedFS::fromFiles(std::map<std::string, std::string> files) {
  auto t = std::make_shared<tree>();
  t->storage.reserve(files.size());
  for (auto& [path, content] : files) {
    t->storage.push_back(std::move(content));
    t->files.emplace(clean(path), std::string_view(t->storage.back()));
  }
  t->index();
  return embeddedFS(std::move(t), "");
}

std::string embeddedFS::full(std::string_view path) const {
  std::string p = clean(path);
  if (prefix_.empty()) return p;
  if (p.empty()) return prefix_.substr(0, prefix_.size() - 1);
  return prefix_ + p;
}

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
  const std::string base = f.empty() ? "" : f + "/";
  std::vector<dirEntry> out;
  // Files and directories below `base`, the first element of each.
  for (auto it = tree_->files.lower_bound(base); it != tree_->files.end() && it->first.compare(0, base.size(), base) == 0; ++it) {
    std::string_view rest = std::string_view(it->first).substr(base.size());
    const auto slash = rest.find('/');
    dirEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    if (out.empty() || out.back().name != e.name) out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  out.erase(std::unique(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name == b.name; }), out.end());
  return out;
}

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

bool matchPattern(std::string_view pattern, std::string_view name, bool& bad) {
  // Backtracking matcher over one path element.
  std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  auto matchClass = [&](std::size_t& pp, char c, bool& ok) -> bool {
    // pattern[pp] == '['
    ++pp;
    bool negate = false;
    if (pp < pattern.size() && pattern[pp] == '^') {
      negate = true;
      ++pp;
    }
    bool matched = false, first = true;
    for (;;) {
      if (pp >= pattern.size()) {
        ok = false;
        return false;
      }
      if (pattern[pp] == ']' && !first) {
        ++pp;
        break;
      }
      first = false;
      char lo = pattern[pp];
      if (lo == '\\') {
        if (++pp >= pattern.size()) {
          ok = false;
          return false;
        }
        lo = pattern[pp];
      }
      ++pp;
      char hi = lo;
      if (pp + 1 < pattern.size() && pattern[pp] == '-' && pattern[pp + 1] != ']') {
        hi = pattern[pp + 1];
        if (hi == '\\') {
          if (pp + 2 >= pattern.size()) {
            ok = false;
            return false;
          }
          hi = pattern[pp + 2];
          ++pp;
        }
        pp += 2;
      }
      if (lo <= c && c <= hi) matched = true;
    }
    return matched != negate;
  };
  bad = false;
  while (n < name.size() || p < pattern.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        starP = p++;
        starN = n;
        continue;
      }
      if (n < name.size() && name[n] != '/') {
        if (pc == '?') {
          ++p;
          ++n;
          continue;
        }
        if (pc == '[') {
          std::size_t pp = p;
          bool ok = true;
          const bool m = matchClass(pp, name[n], ok);
          if (!ok) {
            bad = true;
            return false;
          }
          if (m) {
            p = pp;
            ++n;
            continue;
          }
        } else if (pc == '\\') {
          if (p + 1 >= pattern.size()) {
            bad = true;
            return false;
          }
          if (pattern[p + 1] == name[n]) {
            p += 2;
            ++n;
            continue;
          }
        } else if (pc == name[n]) {
          ++p;
          ++n;
          continue;
        }
      }
    }
    if (starP != std::string_view::npos && starN < name.size() && name[starN] != '/') {
      p = starP + 1;
      n = ++starN;
      continue;
    }
    // Check the rest of the pattern for malformed classes before answering.
    for (std::size_t q = p; q < pattern.size(); ++q) {
      if (pattern[q] == '\\') {
        if (++q >= pattern.size()) bad = true;
      } else if (pattern[q] == '[') {
        std::size_t pp = q;
        bool ok = true;
        matchClass(pp, 'a', ok);
        if (!ok) bad = true;
        q = pp - 1;
      }
    }
    return false;
  }
  return true;
}

result<std::vector<std::string>> embeddedFS::glob(std::string_view pattern) const {
  const std::string pat = clean(pattern);
  std::vector<std::string_view> parts;
  for (std::size_t s = 0;;) {
    const auto e = pat.find('/', s);
    parts.push_back(std::string_view(pat).substr(s, e == std::string::npos ? std::string::npos : e - s));
    if (e == std::string::npos) break;
    s = e + 1;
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
  std::sort(current.begin(), current.end());
  return current;
}

embeddedFS embeddedFS::sub(std::string_view dir) const {
  const std::string f = full(dir);
  return embeddedFS(tree_, f.empty() ? "" : f + "/");
}

std::vector<std::string> embeddedFS::files() const {
  std::vector<std::string> out;
  for (auto it = tree_->files.lower_bound(prefix_); it != tree_->files.end() && it->first.compare(0, prefix_.size(), prefix_) == 0; ++it) {
    out.push_back(it->first.substr(prefix_.size()));
  }
  return out;
}

}  // namespace qv
