// Build-time tool for the game client's data tree.
//
//   client_tree generate SOURCE OUT ROOT
//     Writes the client data tree into OUT (replacing it): every file under
//     SOURCE/tree copied as it is, and the resource database
//     cd_image/data/db/ResourceDatabase.idx and .dat built from the record
//     list SOURCE/resources.txt (its format is described in that file) and
//     the geometry described by SOURCE/world.yaml. Writes the files of the
//     asset tree's root into ROOT: terrain.bin (from SOURCE/world.yaml),
//     zone_links.yaml (from SOURCE/zone_links.yaml), startup_chunks.txt (the
//     chunks of the resource database the browser client reads before its
//     first screen), and the map imagery maps/ with favicon.ico (from
//     SOURCE/maps.yaml).
//
//   client_tree versions TREE NAME OUT.cpp
//     Writes the asset version table: for every file of TREE that the packer
//     embeds, the path NAME/<relative path> and the quoted lower-case SHA-256
//     of its bytes.
//
//   client_tree wasm OUT
//     Writes the browser client's WebAssembly module: a tiny valid module
//     whose one export, answer, returns 42 (the page checks it runs).
//
//   client_tree build-record FILE OUT
//     Writes the browser client's build record (build.json): the size and
//     lower-case hex SHA-256 of FILE under its name in "files".
//
//   client_tree creation-choices APPEARANCES OUT
//     Writes the words of the browser client's creation form (JSON): the
//     professions and sides by name, as the console names them, and every
//     player head of APPEARANCES (player_appearances.yaml) named by its breed,
//     sex and place among the heads of that breed and sex.
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client_tree_maps.hpp"
#include "gamedata/choice_names.hpp"
#include "client_tree_world.hpp"
#include "embed_rules.hpp"
#include "geometry_writer.hpp"

namespace fs = std::filesystem;

namespace {

struct failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw failure("cannot open " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw failure("cannot read " + p.string());
  return ss.str();
}

void writeAll(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) throw failure("cannot write " + p.string());
}

// --- the record list -------------------------------------------------------

using record = qv::tools::resourceRecord;

std::uint32_t parseNumber(const std::string& word, const std::string& where) {
  if (word.empty()) throw failure(where + ": missing number");
  std::size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(word, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != word.size() || word[0] == '-' || v > 0xFFFFFFFFull) {
    throw failure(where + ": not an unsigned 32-bit number: " + word);
  }
  return static_cast<std::uint32_t>(v);
}

std::string parseHex(const std::string& text, const std::string& where) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw failure(where + ": bad hex digit '" + c + "'");
    digits += c;
  }
  if (digits.size() % 2) throw failure(where + ": odd number of hex digits");
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// An item icon: a 32 × 32 PNG in the colours given as RRGGBB or RRGGBBAA
// words (with any alpha word the image is RGBA, else RGB): the first colour
// fills the corners outside a rounded frame, the second the frame's inside,
// the third (optional) a diamond in the middle.
std::string iconImage(const std::string& text, const std::string& where) {
  std::istringstream words(text);
  std::vector<std::array<std::uint8_t, 4>> colours;
  bool alpha = false;
  for (std::string w; words >> w;) {
    if (w.size() != 6 && w.size() != 8) throw failure(where + ": icon colours are RRGGBB or RRGGBBAA: " + w);
    const std::string bytes = parseHex(w, where);
    colours.push_back({std::uint8_t(bytes[0]), std::uint8_t(bytes[1]), std::uint8_t(bytes[2]),
                       std::uint8_t(bytes.size() == 4 ? bytes[3] : 255)});
    alpha = alpha || bytes.size() == 4;
  }
  if (colours.size() < 2 || colours.size() > 3) throw failure(where + ": an icon takes two or three colours");
  constexpr int side = 32;
  const int channels = alpha ? 4 : 3;
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const int dx = std::min(x, side - 1 - x), dy = std::min(y, side - 1 - y);
      const bool corner = dx + dy < 5;
      const bool mark = colours.size() == 3 && std::abs(x - 15) + std::abs(y - 15) <= 7;
      const auto& c = corner ? colours[0] : mark ? colours[2] : colours[1];
      pixels.insert(pixels.end(), c.begin(), c.begin() + channels);
    }
  }
  return qv::tools::pngImage(side, side, alpha ? 6 : 2, 8, pixels);
}

// `size` bytes that do not compress: bulk data the client streams later
// (sounds, textures), which gives the database its realistic chunk layout.
std::string fillBytes(const std::string& text, const std::string& where) {
  const std::uint32_t size = parseNumber(text, where);
  std::string out(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ size;
  for (auto& c : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state >> 32);
  }
  return out;
}

// Lines: TYPE ID FORMAT PAYLOAD, where PAYLOAD is "hex:<digits>",
// "text:<rest of the line>", "file:<path relative to the list>",
// "icon:<colours>" or "fill:<size>". Blank lines and lines starting with '#'
// are skipped.
std::vector<record> readRecords(const fs::path& list) {
  std::istringstream in(readAll(list));
  std::vector<record> out;
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string where = list.filename().string() + ":" + std::to_string(number);
    std::istringstream words(line);
    std::string type, id, format;
    if (!(words >> type) || type.starts_with("#")) continue;
    if (!(words >> id >> format)) throw failure(where + ": expected TYPE ID FORMAT PAYLOAD");
    record r{parseNumber(type, where), parseNumber(id, where), parseNumber(format, where), {}};
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (rest.starts_with("hex:")) {
      r.payload = parseHex(rest.substr(4), where);
    } else if (rest.starts_with("text:")) {
      r.payload = rest.substr(5);
    } else if (rest.starts_with("file:")) {
      const std::string name = rest.substr(5);
      if (name.empty()) throw failure(where + ": empty file name");
      r.payload = readAll(list.parent_path() / name);
    } else if (rest.starts_with("icon:")) {
      r.payload = iconImage(rest.substr(5), where);
    } else if (rest.starts_with("fill:")) {
      r.payload = fillBytes(rest.substr(5), where);
    } else {
      throw failure(where + ": payload must start with hex:, text:, file:, icon: or fill:");
    }
    if (!seen.emplace(r.type, r.id).second) {
      throw failure(where + ": record " + std::to_string(r.type) + "/" + std::to_string(r.id) + " listed twice");
    }
    out.push_back(std::move(r));
  }
  return out;
}

// --- the start-up chunks ------------------------------------------------------

// The chunks of the database that the browser client reads before its first
// screen, written as the decimal indices joined by "," and a newline: every
// whole 1 MiB chunk in which a record begins. Chunks lying wholly inside one
// record hold only bulk data that the client streams later.
std::string startupChunks(const qv::tools::resourceFiles& files) {
  constexpr std::uint64_t chunk = 1 << 20;
  const std::string& idx = files.index;
  const auto le = [&](std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(idx.at(at + std::size_t(i)));
    return v;
  };
  std::set<std::uint64_t> chunks;
  for (std::uint32_t block = le(72, 4); block != 0; block = le(block, 4)) {
    const std::uint32_t n = le(block + 8, 2);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint64_t offset = le(block + 18 + 12 * std::size_t(i), 4);
      if ((offset / chunk + 1) * chunk <= files.data.size()) chunks.insert(offset / chunk);
    }
  }
  if (chunks.empty()) throw failure("the resource database has no whole chunk in which a record begins");
  std::string text;
  for (const std::uint64_t c : chunks) text += (text.empty() ? "" : ",") + std::to_string(c);
  return text + "\n";
}

void generate(const fs::path& source, const fs::path& out, const fs::path& root) {
  auto records = readRecords(source / "resources.txt");
  qv::tools::generateWorld(source, records, root);
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (const auto& r : records) {
    if (!seen.emplace(r.type, r.id).second) {
      throw failure("record " + std::to_string(r.type) + "/" + std::to_string(r.id) + " given twice");
    }
  }
  // Start from an empty directory so that files removed from the source leave
  // the tree too.
  fs::remove_all(out);
  fs::create_directories(out);
  const fs::path tree = source / "tree";
  if (fs::is_directory(tree)) {
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
      if (!e.is_regular_file()) continue;
      writeAll(out / fs::relative(e.path(), tree), readAll(e.path()));
    }
  }
  const qv::tools::resourceFiles files = qv::tools::resourceDatabase(records);
  writeAll(out / "cd_image/data/db/ResourceDatabase.dat", files.data);
  writeAll(out / "cd_image/data/db/ResourceDatabase.idx", files.index);
  writeAll(root / "startup_chunks.txt", startupChunks(files));
  qv::tools::generateMaps(source / "maps.yaml", root);
}

// --- the version table -----------------------------------------------------

std::string sha256Tag(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw failure("SHA-256 failed");
  }
  static const char hex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (unsigned int i = 0; i < len; ++i) {
    tag += hex[digest[i] >> 4];
    tag += hex[digest[i] & 15];
  }
  return tag + "\"";
}

// A C++ string literal for any bytes.
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void versions(const fs::path& tree, const std::string& name, const fs::path& out) {
  std::map<std::string, std::string> tags;
  if (fs::is_directory(tree)) {
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), tree).generic_string();
      if (!qv::tools::isPacked(e.path(), rel)) continue;
      tags.emplace(name + "/" + rel, sha256Tag(readAll(e.path())));
    }
  }
  std::string src =
      "// Generated at build time from the client data tree; do not edit.\n"
      "#include \"assets/versions.hpp\"\n\n"
      "namespace qv::detail {\n\n"
      "extern const assetVersionRow assetVersionRows[] = {\n";
  for (const auto& [path, tag] : tags) src += "    {" + literal(path) + ", " + literal(tag) + "},\n";
  src += "    {nullptr, nullptr},\n};\n\n}  // namespace qv::detail\n";
  writeAll(out, src);
}

// --- the browser client's module and build record ---------------------------

void wasmModule(const fs::path& out) {
  static const unsigned char module[] = {
      0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,                        // magic, version 1
      0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7f,                              // types: () -> i32
      0x03, 0x02, 0x01, 0x00,                                                // one function of type 0
      0x07, 0x0a, 0x01, 0x06, 'a',  'n',  's',  'w',  'e', 'r', 0x00, 0x00,  // export "answer"
      0x0a, 0x06, 0x01, 0x04, 0x00, 0x41, 0x2a, 0x0b,                        // body: i32.const 42
  };
  writeAll(out, std::string(reinterpret_cast<const char*>(module), sizeof module));
}

void buildRecord(const fs::path& file, const fs::path& out) {
  const std::string bytes = readAll(file);
  const std::string tag = sha256Tag(bytes);
  const std::string hash = tag.substr(1, tag.size() - 2);
  std::string json = "{\n";
  json += "  \"source_commit\": \"vorlund-browser-client\",\n";
  json += "  \"source_sha256\": \"" + hash + "\",\n";
  json += "  \"compiler\": \"hand-assembled module, brotli\",\n";
  json += "  \"files\": {\n";
  json += "    \"" + file.filename().string() + "\": {\"bytes\": " + std::to_string(bytes.size()) + ", \"sha256\": \"" +
          hash + "\"}\n";
  json += "  }\n}\n";
  writeAll(out, json);
}

// --- the words of the browser client's creation form -------------------------

void creationChoices(const fs::path& appearances, const fs::path& out) {
  using json = nlohmann::json;
  json doc = json::object();
  json& professions = doc["professions"] = json::array();
  for (const qv::choiceName& n : qv::professionNames) professions.push_back({{"value", n.value}, {"name", n.text}});
  // A character is on one of the named sides; "Unknown" is no choice.
  json& sides = doc["sides"] = json::array();
  for (const qv::choiceName& n : qv::sideNames) {
    if (n.text != "Unknown") sides.push_back({{"value", n.value}, {"name", n.text}});
  }
  json& heads = doc["heads"] = json::array();
  std::map<std::pair<int, int>, int> counts;
  for (const YAML::Node& h : YAML::LoadFile(appearances.string())["heads"]) {
    const auto breed = h["breed"].as<std::uint16_t>();
    const auto sex = h["sex"].as<std::uint16_t>();
    std::string name(qv::choiceText(qv::breedNames, breed));
    if (name.empty()) throw std::runtime_error("a head of an unnamed breed in " + appearances.string());
    // Only the two sexes read as a word beside the breed.
    if (sex == 2 || sex == 3) {
      std::string word(qv::choiceText(qv::sexNames, sex));
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      name += " " + word;
    }
    name += " " + std::to_string(++counts[{breed, sex}]);
    heads.push_back({{"mesh", h["mesh"].as<std::uint32_t>()}, {"name", name}});
  }
  writeAll(out, doc.dump(1) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "generate" && argc == 5) {
      generate(argv[2], argv[3], argv[4]);
    } else if (mode == "versions" && argc == 5) {
      versions(argv[2], argv[3], argv[4]);
    } else if (mode == "wasm" && argc == 3) {
      wasmModule(argv[2]);
    } else if (mode == "build-record" && argc == 4) {
      buildRecord(argv[2], argv[3]);
    } else if (mode == "creation-choices" && argc == 4) {
      creationChoices(argv[2], argv[3]);
    } else {
      std::cerr << "usage: client_tree generate SOURCE OUT ROOT | client_tree versions TREE NAME OUT.cpp | "
                   "client_tree wasm OUT | client_tree build-record FILE OUT | client_tree creation-choices "
                   "APPEARANCES OUT\n";
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "client_tree: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
