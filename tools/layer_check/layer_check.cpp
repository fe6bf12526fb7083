/*
 * Checks a C++ source tree by reading its text, without compiling it, and gives each finding as a
 * line of text that names its place. parseLayers turns the folder table into a layerTable, which
 * checkTree compares with the includes it finds and checkUnusedPermissions compares in the other
 * direction, so the table has to be parsed first. The remaining checks need just a directory:
 * repeated protocol numbers, SQL text outside its folder, and file names in the documents. Most
 * scans go line by line through code(), which removes comments and carries a block-comment flag
 * from line to line; the SQL check reads whole files, since its literals may span lines.
 */
#include "layer_check/layer_check.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

namespace qv::layers {

namespace {

// A string of nothing but blanks gives an empty one. The carriage return is in the set so that
// files with CRLF line ends parse like the others, as getline removes just the newline.
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The line without its // comment and the parts of /* */ comments on it.
std::string code(const std::string& line, bool& inBlock) {
  // The flag belongs to the caller, who starts it at false for each file and passes the lines in
  // order; a skipped line could hold the opening or the end of a block comment.
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (inBlock) {
      if (line.compare(i, 2, "*/") == 0) {
        inBlock = false;
        ++i;
      }
      continue;
    }
    if (line.compare(i, 2, "/*") == 0) {
      inBlock = true;
      ++i;
      continue;
    }
    if (line.compare(i, 2, "//") == 0) break;
    out += line[i];
  }
  return out;
}

}  // namespace

// A folder that is not in the table has no flags, so the answer is false and not an error.
bool layerTable::has(const std::string& folder, const std::string& flag) const {
  auto it = flags.find(folder);
  return it != flags.end() && it->second.contains(flag);
}

// Permission is direct, not inherited: if a uses b and b uses c, a still may not include c unless
// its own line names it. Members of one group may include each other in both directions, although
// the table lists one before the other. The "top" flag lifts the limits for the including folder,
// not for the target.
bool layerTable::allows(const std::string& folder, const std::string& target) const {
  if (folder == target || has(folder, "top")) return true;
  if (auto u = uses.find(folder); u != uses.end() && u->second.contains(target)) return true;
  auto a = group.find(folder);
  auto b = group.find(target);
  return a != group.end() && b != group.end() && a->second == b->second;
}

// Reads one "folder: names" entry per line, where the folder may carry [flags] and a (group). A
// line may name just what stands above it, so permissions point upwards and form no cycle, apart
// from those inside a group. An entry with a bad head is reported and skipped, an unknown name is
// reported and left out, and parsing goes on, so one run shows several mistakes. For example, "net
// (io) [asio]: base" gives the folder net in the group io with the flag asio, using base.
layerTable parseLayers(std::string_view text, std::vector<std::string>& problems) {
  layerTable t;
  std::istringstream in{std::string(text)};
  int number = 0;
  std::string openGroup;  // the group of the line before, while its members follow
  std::set<std::string> closedGroups;
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    const std::string line = trim(raw);
    // Blank lines and # lines are passed over before the group logic, so they may stand between
    // the members of a group without closing it.
    if (line.empty() || line.starts_with('#')) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      problems.push_back("layers.txt:" + std::to_string(number) + ": no colon");
      continue;
    }
    std::string head = trim(std::string_view(line).substr(0, colon));
    std::set<std::string> flags;
    if (const auto open = head.find('['); open != std::string::npos) {
      const auto close = head.find(']', open);
      if (close == std::string::npos) {
        problems.push_back("layers.txt:" + std::to_string(number) + ": unclosed flags");
        continue;
      }
      for (auto& f : words(std::string_view(head).substr(open + 1, close - open - 1))) flags.insert(f);
      // The count includes both brackets, and trimming removes the blank left behind. What remains
      // may still hold the group in parentheses, which is cut out next.
      head = trim(std::string(head).erase(open, close - open + 1));
    }
    std::string groupName;
    if (const auto open = head.find('('); open != std::string::npos) {
      const auto close = head.find(')', open);
      if (close == std::string::npos) {
        problems.push_back("layers.txt:" + std::to_string(number) + ": unclosed group");
        continue;
      }
      groupName = trim(std::string_view(head).substr(open + 1, close - open - 1));
      head = trim(std::string(head).erase(open, close - open + 1));
    }
    // A line with another group, or with none, closes the group before it. From then on its member
    // list is final and later lines may name it.
    if (openGroup != groupName && !openGroup.empty()) closedGroups.insert(openGroup);
    // Naming a group copies the members known at that moment, so a member added after the group
    // was closed would be missing from folders that had already named it.
    if (!groupName.empty() && closedGroups.contains(groupName)) {
      problems.push_back("layers.txt:" + std::to_string(number) + ": the group " + groupName +
                         " is split; list its folders one after another");
      continue;
    }
    // A word after the colon can mean a folder or a group, so a group may not take the name of a
    // folder listed above it.
    if (!groupName.empty() && t.uses.contains(groupName)) {
      problems.push_back("layers.txt:" + std::to_string(number) + ": the group " + groupName +
                         " has the name of a folder");
      continue;
    }
    openGroup = groupName;
    if (t.uses.contains(head)) {
      problems.push_back("layers.txt:" + std::to_string(number) + ": " + head + " is listed twice");
      continue;
    }
    std::set<std::string> uses;
    // Keeps the names as written, groups unexpanded, because checkUnusedPermissions judges a group
    // as one entry. The set built below holds the expanded folders that allows() looks up.
    t.declared[head] = words(std::string_view(line).substr(colon + 1));
    for (auto& u : words(std::string_view(line).substr(colon + 1))) {
      if (closedGroups.contains(u)) {
        // With a closed group io of a and b, the line "c: io" gives c the uses a and b.
        for (const auto& m : t.members[u]) uses.insert(m);
        continue;
      }
      // The folder's own entry is stored after this loop, so a line that names its own folder is
      // reported here too.
      if (!t.uses.contains(u)) {
        problems.push_back("layers.txt:" + std::to_string(number) + ": " + head + " names " + u +
                           ", which is not listed above it");
        continue;
      }
      uses.insert(u);
    }
    if (!groupName.empty()) {
      t.group[head] = groupName;
      t.members[groupName].push_back(head);
    }
    t.order.push_back(head);
    t.uses[head] = std::move(uses);
    t.flags[head] = std::move(flags);
  }
  return t;
}

// Works in three passes over the same sorted file list: find the headers under net that name Asio,
// spread that mark to headers that include them, then test each line of each file against the
// table and the marks. The marks must be complete before the last pass, because a header may bring
// in Asio through a file that sorts after it. A directory that cannot be opened throws from the
// iterator.
std::vector<std::string> checkTree(const layerTable& table, const std::filesystem::path& serverDir) {
  namespace fs = std::filesystem;
  std::vector<std::string> problems;
  // Captures the first folder of a quoted include, "net" for "net/socket.hpp". An include without
  // a folder does not match and so is not tested against the table.
  static const std::regex include(R"(^\s*#\s*include\s*"([A-Za-z0-9_]+)/[^"]*")");
  static const std::regex boostInclude(R"(^\s*#\s*include\s*<boost/)");
  static const std::regex asioWord(R"(\bboost/|\bawaitable\b)");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(serverDir)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".hpp" || ext == ".cpp")) files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting keeps the order of the problems the same from
  // run to run.
  std::sort(files.begin(), files.end());
  // The network layer's headers that name Asio: only connection-handling
  // folders may include them.
  std::set<std::string> asioHeaders;
  for (const fs::path& file : files) {
    const fs::path rel = fs::relative(file, serverDir);
    if (file.extension() != ".hpp" || rel.begin() == rel.end() || rel.begin()->string() != "net") continue;
    std::ifstream in(file);
    bool inBlock = false;
    for (std::string raw; std::getline(in, raw);) {
      // Comments are removed first, so a header that just mentions awaitable in a comment is not
      // marked. One hit is enough to stop reading the file.
      if (std::regex_search(code(raw, inBlock), asioWord)) {
        asioHeaders.insert(rel.generic_string());
        break;
      }
    }
  }
  // Headers elsewhere that include one of them, directly or through others,
  // bring Asio along: each with the network header it reaches.
  static const std::regex quotedInclude(R"re(^\s*#\s*include\s*"([^"]*)")re");
  std::map<std::string, std::vector<std::string>> headerIncludes;
  for (const fs::path& file : files) {
    if (file.extension() != ".hpp") continue;
    std::ifstream in(file);
    bool inBlock = false;
    // The keys are paths below serverDir with forward slashes, the same form as the include text,
    // since the two are compared as plain strings below.
    auto& list = headerIncludes[fs::relative(file, serverDir).generic_string()];
    for (std::string raw; std::getline(in, raw);) {
      std::smatch m;
      const std::string line = code(raw, inBlock);
      if (std::regex_search(line, m, quotedInclude)) list.push_back(m[1]);
    }
  }
  std::map<std::string, std::string> asioVia;
  // Each marked network header is its own origin; the report below uses this to tell a direct
  // include from one that goes through other headers.
  for (const std::string& h : asioHeaders) asioVia[h] = h;
  // Repeats until a pass marks nothing new. A header is marked at most once, so the loop ends even
  // when headers include each other in a circle.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [header, included] : headerIncludes) {
      if (asioVia.contains(header)) continue;
      for (const std::string& inc : included) {
        const auto via = asioVia.find(inc);
        if (via == asioVia.end()) continue;
        asioVia[header] = via->second;
        grew = true;
        break;
      }
    }
  }
  static const std::regex includePath(R"re(^\s*#\s*include\s*"([^"]*)")re");
  for (const fs::path& file : files) {
    const fs::path rel = fs::relative(file, serverDir);
    const std::string name = rel.generic_string();
    // A path of one component is a file directly in serverDir; it has no folder whose permissions
    // could be looked up.
    if (rel.begin() == rel.end() || std::next(rel.begin()) == rel.end()) {
      problems.push_back(name + ": source files belong in a folder of server/");
      continue;
    }
    const std::string folder = rel.begin()->string();
    if (!table.uses.contains(folder)) {
      problems.push_back(name + ": the folder " + folder + " is not in layers.txt");
      continue;
    }
    const bool top = table.has(folder, "top");
    const bool asio = table.has(folder, "asio");
    const bool header = file.extension() == ".hpp";
    std::ifstream in(file);
    bool inBlock = false;
    int number = 0;
    for (std::string raw; std::getline(in, raw);) {
      ++number;
      const std::string where = name + ":" + std::to_string(number) + ": ";
      const std::string line = code(raw, inBlock);
      std::smatch m;
      if (std::regex_search(line, m, include)) {
        const std::string target = m[1];
        // A first folder that is not in the table, such as that of an outside library, is left
        // alone.
        if (table.uses.contains(target) && !table.allows(folder, target)) {
          problems.push_back(where + folder + " may not include " + target);
        }
      }
      std::smatch p;
      // This test is separate from the folder test above, so one include can give two problems: a
      // folder that may not be used, and a header that brings in Asio.
      if (!asio && !top && std::regex_search(line, p, includePath)) {
        const auto via = asioVia.find(p[1].str());
        if (via != asioVia.end()) {
          std::string problem =
              where + folder + " is not a connection-handling folder and may not include " + p[1].str();
          if (via->second != via->first) problem += " (it brings in " + via->second + ")";
          problems.push_back(std::move(problem));
        }
      }
      // The includes of the net folder have been tested by now; it is excused just from the two
      // rules on naming Boost below.
      if (folder == "net") continue;
      // Applies to headers of asio and top folders as well, since whoever includes such a header
      // would get Asio with it. Those folders may still include Boost in their .cpp files, which
      // the branch below lets through.
      if (header && std::regex_search(line, asioWord)) {
        problems.push_back(where + "only the network layer's headers may name boost/ or awaitable");
      } else if (!asio && !top && std::regex_search(line, boostInclude)) {
        problems.push_back(where + folder + " is not a connection-handling folder and may not include Boost");
      }
    }
  }
  return problems;
}

namespace {

// Picks and sorts files as checkTree does, so the checks built on it report in path order.
std::vector<std::filesystem::path> sourceFiles(const std::filesystem::path& serverDir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(serverDir)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".hpp" || ext == ".cpp")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Gives the first folder below serverDir however deep the file lies, and an empty string for a
// file directly in serverDir.
std::string folderOf(const std::filesystem::path& file, const std::filesystem::path& serverDir) {
  const auto rel = std::filesystem::relative(file, serverDir);
  if (rel.begin() == rel.end() || std::next(rel.begin()) == rel.end()) return {};
  return rel.begin()->string();
}

}  // namespace

// The reverse of checkTree: it reports names in the table that no include of that folder makes use
// of. It first collects the included folders for each folder, then walks the table in its listed
// order.
std::vector<std::string> checkUnusedPermissions(const layerTable& table, const std::filesystem::path& serverDir) {
  static const std::regex include(R"(^\s*#\s*include\s*"([A-Za-z0-9_]+)/[^"]*")");
  std::map<std::string, std::set<std::string>> included;  // folder -> folders its files include
  for (const auto& file : sourceFiles(serverDir)) {
    const std::string folder = folderOf(file, serverDir);
    if (folder.empty()) continue;
    std::ifstream in(file);
    bool inBlock = false;
    for (std::string raw; std::getline(in, raw);) {
      std::smatch m;
      const std::string line = code(raw, inBlock);
      if (std::regex_search(line, m, include)) included[folder].insert(m[1]);
    }
  }
  std::vector<std::string> problems;
  for (const std::string& folder : table.order) {
    const auto d = table.declared.find(folder);
    if (d == table.declared.end()) continue;
    // A folder without source files gets an empty set here, so all the names on its line are
    // reported as unused.
    const auto& inc = included[folder];
    for (const std::string& target : d->second) {
      bool used = inc.contains(target);
      // A group counts as used once a single member is included; the other members need no include
      // of their own.
      if (const auto g = table.members.find(target); g != table.members.end()) {
        used = std::ranges::any_of(g->second, [&](const std::string& m) { return inc.contains(m); });
      }
      if (!used) problems.push_back("layers.txt: " + folder + " names " + target + ", which none of its includes uses");
    }
  }
  return problems;
}

namespace {

// A line of code without its string and character literals (a number in a
// text is no wire number); comments are already gone.
std::string withoutLiterals(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // A quote after a hexadecimal digit, as in 1'000 or 0xAB'CD, is part of a number. Taken as the
    // start of a literal, it would swallow the code after it.
    const bool digitSeparator = c == '\'' && i > 0 && std::isxdigit(static_cast<unsigned char>(line[i - 1])) != 0;
    if ((c != '"' && c != '\'') || digitSeparator) {
      out += c;
      continue;
    }
    for (++i; i < line.size() && line[i] != c; ++i)
      if (line[i] == '\\') ++i;
    // The blank keeps the code on both sides of the literal from running together into one word or
    // number.
    out += ' ';
  }
  return out;
}

std::string lower(std::string text) {
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The first half collects the named numbers of the three vocabulary headers; the second searches
// the other source files for constants that name such a number again, and for bare numbers from
// 50000 to 57999. Numbers that are too common to match by value alone also need a telling name
// before they are reported.
std::vector<std::string> checkVocabulary(const std::filesystem::path& serverDir) {
  namespace fs = std::filesystem;
  struct header {
    std::string path;
    // Whether a constant of that name needs to say its kind to count (stats, actions).
    bool byName;
  };
  const std::string identityHeader = "protocol/identity_types.hpp";
  const std::vector<header> headers{
      {"protocol/message_types.hpp", false}, {identityHeader, false}, {"stats/stat_ids.hpp", true}};
  static const std::regex constant(
      R"(\bconstexpr\s+(?:std::)?u?int(?:8|16|32|64)_t\s+(\w+)\s*=\s*(0[xX][0-9a-fA-F]+|[0-9]+)[uU]?\s*[;,])");
  static const std::regex shifted(
      R"(\bconstexpr\s+(?:std::)?u?int(?:8|16|32|64)_t\s+(\w+)\s*=\s*\(?\s*1[uU]?\s*<<\s*([0-9]+)\s*\)?\s*[;,])");
  static const std::regex statName(R"(Stat(ID)?$)");
  static const std::regex flagName(R"(^item(\w+)Flag$)");
  static const std::regex bare(R"((?:^|[^\w.'])(5[0-7][0-9]{3})(?:[uU][lL]{0,2}|[lL]{1,2}[uU]?)?(?![\w.']))");
  // Base 0 lets the text decide: "0x10" is 16 and "16" is 16 too, so a copy is found even when it
  // is written in another base.
  const auto value = [](const std::string& text) { return std::stoull(text, nullptr, 0); };
  // number -> (name, header); a header's small numbers only for names of their kind
  std::map<unsigned long long, std::pair<std::string, std::string>> wide, stats;
  // flag bit -> (name, header, the word a copy's name has)
  struct flag {
    std::string name, path, word;
  };
  std::map<unsigned long long, flag> flags;
  std::set<std::string> vocabulary;
  for (const header& h : headers) {
    vocabulary.insert(h.path);
    std::ifstream in(serverDir / h.path);
    bool inBlock = false;
    for (std::string raw; std::getline(in, raw);) {
      std::smatch m;
      const std::string line = code(raw, inBlock);
      if (!std::regex_search(line, m, constant)) continue;
      const std::string name = m[1];
      const auto v = value(m[2]);
      // Action codes are small numbers with many meanings (a shop's, a
      // move's); only message types, identity types and function codes are
      // numbers no other constant shares.
      std::smatch f;
      if (h.byName && std::regex_search(name, f, flagName)) {
        // The word comes from the middle of the flag's name: itemNoDropFlag gives "nodrop". With
        // the value 1024, a constant noDropBit = 1024 elsewhere is a copy, while pageSize = 1024
        // is not. When several constants share a value, the first one read is kept.
        flags.try_emplace(v, flag{name, h.path, lower(f[1])});
      } else if (h.byName) {
        stats.try_emplace(v, name, h.path);
      } else if (v >= 1000) {
        wide.try_emplace(v, name, h.path);
      }
    }
  }
  std::vector<std::string> problems;
  for (const auto& file : sourceFiles(serverDir)) {
    const std::string rel = fs::relative(file, serverDir).generic_string();
    // The headers that define the numbers are not searched themselves, or each definition would be
    // reported as its own copy.
    if (vocabulary.contains(rel)) continue;
    std::ifstream in(file);
    bool inBlock = false;
    int number = 0;
    for (std::string raw; std::getline(in, raw);) {
      ++number;
      const std::string line = code(raw, inBlock);
      // Values already reported on this line through a constant's name; the search for bare
      // numbers skips them, so one definition does not give two problems.
      std::set<unsigned long long> named;
      const auto again = [&](const std::string& name, unsigned long long v, const std::string& use,
                             const std::string& path) {
        problems.push_back(rel + ":" + std::to_string(number) + ": " + name + " names " + std::to_string(v) +
                           " again; use " + use + " from " + path);
        named.insert(v);
      };
      for (auto it = std::sregex_iterator(line.begin(), line.end(), constant); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        const auto v = value((*it)[2]);
        // A wide number counts whatever the constant is called. A stat number needs a name ending
        // in Stat or StatID, and a flag needs its word somewhere in the name, compared in lower
        // case.
        if (const auto w = wide.find(v); w != wide.end()) {
          again(name, v, w->second.first, w->second.second);
        } else if (const auto s = stats.find(v); s != stats.end() && std::regex_search(name, statName)) {
          again(name, v, s->second.first, s->second.second);
        } else if (const auto f = flags.find(v);
                   f != flags.end() && lower(name).find(f->second.word) != std::string::npos) {
          again(name, v, f->second.name, f->second.path);
        }
      }
      // Covers flags written as a shift: 1u << 10 is looked up as 1024. The pattern above cannot
      // match the same definition, since it wants the number to be followed by a semicolon or a
      // comma.
      for (auto it = std::sregex_iterator(line.begin(), line.end(), shifted); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        const auto bit = value((*it)[2]);
        // Shifting a 64-bit value by 64 or more is undefined, so such a count is dropped before
        // the shift.
        if (bit >= 64) continue;
        const auto v = 1ull << bit;
        if (const auto f = flags.find(v); f != flags.end() && lower(name).find(f->second.word) != std::string::npos) {
          again(name, v, f->second.name, f->second.path);
        }
      }
      const std::string bareCode = withoutLiterals(line);
      // The pattern looks ahead at the character after a number without consuming it, so in
      // "51035,51036" the comma can still serve as the start of the second match. Longer numbers
      // such as 510350 and decimals such as 51035.5 do not match.
      for (auto it = std::sregex_iterator(bareCode.begin(), bareCode.end(), bare); it != std::sregex_iterator(); ++it) {
        const auto v = value((*it)[1]);
        if (named.contains(v)) continue;
        problems.push_back(rel + ":" + std::to_string(number) + ": bare number " + std::to_string(v) + "; name it in " +
                           identityHeader);
      }
    }
  }
  return problems;
}

namespace {

bool identifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// One string as the compiler sees it: adjacent literals joined, with the line
// its first literal starts on.
struct joinedLiteral {
  int line = 0;
  std::string text;
};

// The string literals of a source text, adjacent ones joined; comments and
// character literals are skipped, raw strings read to their own delimiter.
// Escapes are kept as written: the check looks for words, not values.
std::vector<joinedLiteral> stringLiterals(const std::string& src) {
  std::vector<joinedLiteral> out;
  int line = 1;
  bool joinable = false;  // only white space since the last literal ended
  const std::size_t n = src.size();
  const auto add = [&](int at, std::string text) {
    if (joinable && !out.empty()) {
      // The joined text keeps the line of its first part, which is the line a problem is reported
      // at.
      out.back().text += text;
    } else {
      out.push_back({at, std::move(text)});
    }
    joinable = true;
  };
  for (std::size_t i = 0; i < n;) {
    const char c = src[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (src.compare(i, 2, "//") == 0) {
      while (i < n && src[i] != '\n') ++i;
      continue;
    }
    if (src.compare(i, 2, "/*") == 0) {
      const std::size_t end = src.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? n : end + 2;
      // The comment is skipped in one jump, so its newlines are counted here to keep later line
      // numbers right. One that is never closed runs to the end of the text.
      line += static_cast<int>(std::count(src.begin() + static_cast<std::ptrdiff_t>(i),
                                          src.begin() + static_cast<std::ptrdiff_t>(stop), '\n'));
      i = stop;
      continue;
    }
    if (c == '"') {
      // A raw string: R"delim( ... )delim", with or without an encoding prefix.
      std::size_t p = i;
      while (p > 0 && identifierChar(src[p - 1])) --p;
      // The prefix was already passed by the identifier branch below, which stops at the quote;
      // hence the look backwards from here.
      const std::string prefix = src.substr(p, i - p);
      if (prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" || prefix == "LR") {
        const std::size_t open = src.find('(', i + 1);
        if (open == std::string::npos) break;
        // For R"re(...)re" the end is )re" and nothing shorter, so quotes and parentheses inside
        // the text do not end it.
        const std::string close = ")" + src.substr(i + 1, open - i - 1) + "\"";
        const std::size_t end = src.find(close, open + 1);
        const std::size_t stop = end == std::string::npos ? n : end;
        // The start line is saved before the newlines inside the text are added to the count.
        const int at = line;
        std::string text = src.substr(open + 1, stop - open - 1);
        line += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
        add(at, std::move(text));
        i = end == std::string::npos ? n : end + close.size();
        continue;
      }
      std::string text;
      std::size_t k = i + 1;
      for (; k < n && src[k] != '"' && src[k] != '\n'; ++k) {
        // Copies the backslash here and the character after it on the next line, so an escaped
        // quote stays in the text and does not end it.
        if (src[k] == '\\' && k + 1 < n) text += src[k++];
        text += src[k];
      }
      add(line, std::move(text));
      i = k + 1;
      continue;
    }
    // A character literal; a quote after a letter or digit is a digit
    // separator (1'000) or ends an encoding prefix, read as code.
    if (c == '\'' && (i == 0 || !identifierChar(src[i - 1]))) {
      std::size_t k = i + 1;
      for (; k < n && src[k] != '\'' && src[k] != '\n'; ++k)
        if (src[k] == '\\') ++k;
      i = k + 1;
      joinable = false;
      continue;
    }
    // An encoding prefix (u8, L, ...) keeps the literal after it joinable.
    if (identifierChar(c)) {
      // Takes the whole word at once, so that a name which merely ends in u8 or R is not mistaken
      // for a prefix.
      std::size_t k = i;
      while (k < n && identifierChar(src[k])) ++k;
      const std::string word = src.substr(i, k - i);
      const bool prefix = k < n && src[k] == '"' &&
                          (word == "u8" || word == "u" || word == "U" || word == "L" || word == "R" || word == "u8R" ||
                           word == "uR" || word == "UR" || word == "LR");
      if (!prefix) joinable = false;
      i = k;
      continue;
    }
    joinable = false;
    ++i;
  }
  return out;
}

}  // namespace

// Tests the joined string literals of the files outside the database folder, so a statement split
// over several adjacent literals is seen whole and comments are not searched. The keywords match
// in capitals only, which lets ordinary lower-case prose pass.
std::vector<std::string> checkSQLPlacement(const std::filesystem::path& serverDir) {
  namespace fs = std::filesystem;
  // A statement: one that begins a literal with its verb, or a SELECT ... FROM
  // anywhere in it; transaction control only as the whole literal, so prose
  // that starts with "Begin" or "COMMIT your ..." is no statement.
  static const std::regex statementText(
      R"(^\s*(SELECT|WITH\s+\w+\s+AS)\s|\bSELECT\b.*\bFROM\b|\b(INSERT|REPLACE)\s+(OR\s+\w+\s+)?INTO\b|)"
      R"(\bUPDATE\s+\w+\s+SET\b|\bDELETE\s+FROM\b|)"
      R"(\b(CREATE|DROP)\s+((TEMP|TEMPORARY)\s+)?(UNIQUE\s+|VIRTUAL\s+)?(TABLE|INDEX|VIEW|TRIGGER)\b|)"
      R"(\bALTER\s+TABLE\b|\bPRAGMA\s+\w+|)"
      R"(^\s*(BEGIN(\s+(DEFERRED|IMMEDIATE|EXCLUSIVE))?(\s+TRANSACTION)?|COMMIT(\s+TRANSACTION)?|)"
      R"(ROLLBACK(\s+TRANSACTION)?(\s+TO\s+(SAVEPOINT\s+)?\w+)?|SAVEPOINT\s+\w+|RELEASE\s+(SAVEPOINT\s+)?\w+)\s*;?\s*$)");
  std::vector<std::string> problems;
  for (const auto& file : sourceFiles(serverDir)) {
    if (folderOf(file, serverDir) == "database") continue;
    const std::string rel = fs::relative(file, serverDir).generic_string();
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // The line of the last problem. Literals come in source order, so this one number is enough to
    // report a line once, and 0 matches no line as they count from 1.
    int reported = 0;
    for (const joinedLiteral& literal : stringLiterals(text.str())) {
      if (literal.line == reported || !std::regex_search(literal.text, statementText)) continue;
      problems.push_back(rel + ":" + std::to_string(literal.line) + ": SQL text outside database/");
      reported = literal.line;
    }
  }
  return problems;
}

namespace {

// Whether `text` matches `pattern`, where "*" stands for any run of
// characters other than "/".
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (std::size_t i = 0;; ++i) {
      if (wildcardMatch(pattern.substr(1), text.substr(i))) return true;
      if (i == text.size() || text[i] == '/') return false;
    }
  }
  return !text.empty() && pattern.front() == text.front() && wildcardMatch(pattern.substr(1), text.substr(1));
}

// The files of the source tree, as paths below `root`.
std::vector<std::string> treeFiles(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  // Written with an explicit iterator because disable_recursion_pending is called on it; a
  // range-for would give access to the entries alone.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      // Hidden, build and node_modules folders are not entered, so a document that names a file
      // found just there is reported.
      if (name.starts_with('.') || name == "build" || name == "node_modules") it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).generic_string());
  }
  return out;
}

// The documents that name files, in order.
std::vector<std::filesystem::path> documents(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  if (fs::is_regular_file(root / "README.md")) out.push_back(root / "README.md");
  // Looks one level deep in either mode: with folders set it takes the README.md of each direct
  // subfolder, otherwise the .md files in dir itself. A missing directory adds nothing.
  const auto add = [&](const fs::path& dir, bool folders) {
    if (!fs::is_directory(dir)) return;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (folders && entry.is_directory() && fs::is_regular_file(entry.path() / "README.md")) {
        out.push_back(entry.path() / "README.md");
      } else if (!folders && entry.is_regular_file() && entry.path().extension() == ".md") {
        out.push_back(entry.path());
      }
    }
  };
  add(root / "docs", false);
  add(root / "server", true);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Takes the code spans of the documents that look like file names and reports those which match no
// file in the tree. A span counts when the whole of it is a name ending in .hpp, .cpp or .*, so
// commands and expressions that merely contain a file name are ignored.
std::vector<std::string> checkDocumentedFiles(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  static const std::regex fileName(R"([A-Za-z0-9_./*-]*[A-Za-z0-9_*]\.(hpp|cpp|\*))");
  // Every file's path and each of its tails after a "/".
  std::set<std::string> tails;
  for (const std::string& f : treeFiles(root)) {
    // For "tools/x/a.hpp" the set gets that path, "x/a.hpp" and "a.hpp", so a document may name a
    // file by as much of its path as it likes, but not by part of a folder or file name.
    tails.insert(f);
    for (std::size_t slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1))
      tails.insert(f.substr(slash + 1));
  }
  const auto named = [&](const std::string& name) {
    if (name.find('*') == std::string::npos) return tails.contains(name);
    // A pattern has to cover a whole tail: "a.*" matches through the tail "a.cpp", whatever folder
    // the file is in.
    return std::ranges::any_of(tails, [&](const std::string& t) { return wildcardMatch(name, t); });
  };
  std::vector<std::string> problems;
  for (const fs::path& doc : documents(root)) {
    const std::string rel = fs::relative(doc, root).generic_string();
    std::ifstream in(doc);
    // The text outside fenced blocks, each line kept (fenced ones empty) so
    // that line numbers hold; a code span may run over a line break.
    std::string text;
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
      const bool fence = trim(line).starts_with("```");
      // Each fence line flips the state, and the line itself is left out too, as its three
      // backticks would upset the pairing of code spans below.
      if (fence) fenced = !fenced;
      if (!fence && !fenced) text += line;
      text += '\n';
    }
    int lineNumber = 1;
    // The position up to which newlines are already in lineNumber. The next problem counts on from
    // here, so the text is not counted again from its start.
    std::size_t counted = 0;
    for (std::size_t open = text.find('`'); open != std::string::npos;) {
      const std::size_t close = text.find('`', open + 1);
      // A last backtick without a partner opens no span, and the search ends there.
      if (close == std::string::npos) break;
      const std::string span = text.substr(open + 1, close - open - 1);
      if (std::regex_match(span, fileName) && !named(span)) {
        lineNumber += static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                                                  text.begin() + static_cast<std::ptrdiff_t>(open), '\n'));
        counted = open;
        problems.push_back(rel + ":" + std::to_string(lineNumber) + ": `" + span + "` names no file");
      }
      // Goes on after the closing backtick; starting at it would take the text between two spans
      // for a span.
      open = text.find('`', close + 1);
    }
  }
  return problems;
}

}  // namespace qv::layers
