#include "client_tree_world.hpp"

#include "geometry_writer.hpp"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace qv::tools {

namespace {

constexpr std::uint32_t playfieldType = 1000001, tilemapType = 1000009, surfaceType = 1000013, modelType = 1010002;

[[noreturn]] void fail(const YAML::Node& n, const std::string& what) {
  throw std::runtime_error("world.yaml line " + std::to_string(n.Mark().line + 1) + ": " + what);
}

// Refuses keys the description does not define, so a typo is not silently ignored.
void onlyKeys(const YAML::Node& n, std::initializer_list<const char*> keys) {
  if (!n.IsMap()) fail(n, "expected a mapping");
  for (const auto& kv : n) {
    const auto key = kv.first.as<std::string>();
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) fail(kv.first, "unknown key " + key);
  }
}

template <typename T>
T get(const YAML::Node& n, const char* key) {
  if (!n[key]) fail(n, std::string("missing ") + key);
  try {
    return n[key].as<T>();
  } catch (const YAML::Exception&) {
    fail(n[key], std::string("bad value for ") + key);
  }
}

template <typename T>
T getOr(const YAML::Node& n, const char* key, T fallback) {
  return n[key] ? get<T>(n, key) : fallback;
}

point toPoint(const YAML::Node& n) {
  if (!n.IsSequence() || n.size() != 3) fail(n, "expected [x, y, z]");
  return {n[0].as<float>(), n[1].as<float>(), n[2].as<float>()};
}

std::uint8_t heightByte(const YAML::Node& at, double h, double scale) {
  const double b = std::round(h / scale);
  if (b < 0 || b > 255) fail(at, "height " + std::to_string(h) + " does not fit a sample at this scale");
  return std::uint8_t(b);
}

// Quads (a, b, c, d) become triangles (a, b, c) and (a, c, d); `steps`
// subdivides each quad into a grid first.
void addQuad(surfaceMesh& m, const std::array<point, 4>& q, int stepsU, int stepsV) {
  const auto at = [&](float u, float v) {
    point p{};
    for (int a = 0; a < 3; ++a) {
      const float bottom = q[0][a] + (q[3][a] - q[0][a]) * u;
      const float top = q[1][a] + (q[2][a] - q[1][a]) * u;
      p[a] = bottom + (top - bottom) * v;
    }
    return p;
  };
  const auto base = std::uint32_t(m.vertices.size());
  for (int i = 0; i <= stepsU; ++i) {
    for (int j = 0; j <= stepsV; ++j) m.vertices.push_back(at(float(i) / float(stepsU), float(j) / float(stepsV)));
  }
  const auto index = [&](int i, int j) { return base + std::uint32_t(i * (stepsV + 1) + j); };
  for (int i = 0; i < stepsU; ++i) {
    for (int j = 0; j < stepsV; ++j) {
      const auto a = index(i, j), b = index(i, j + 1), c = index(i + 1, j + 1), d = index(i + 1, j);
      m.triangles.push_back({a, b, c});
      m.triangles.push_back({a, c, d});
    }
  }
}

std::string surfaceFrom(const YAML::Node& s) {
  onlyKeys(s, {"cell", "comment", "encoding", "group", "subdivide", "quads", "triangles", "portal"});
  surfaceMesh mesh;
  int stepsU = 1, stepsV = 1;
  if (s["subdivide"]) {
    stepsU = s["subdivide"][0].as<int>();
    stepsV = s["subdivide"][1].as<int>();
    if (stepsU < 1 || stepsV < 1) fail(s["subdivide"], "subdivide needs positive steps");
  }
  for (const auto& q : s["quads"]) {
    if (!q.IsSequence() || q.size() != 4) fail(q, "a quad has four corners");
    addQuad(mesh, {toPoint(q[0]), toPoint(q[1]), toPoint(q[2]), toPoint(q[3])}, stepsU, stepsV);
  }
  for (const auto& t : s["triangles"]) {
    if (!t.IsSequence() || t.size() != 3) fail(t, "a triangle has three corners");
    const auto base = std::uint32_t(mesh.vertices.size());
    for (const auto& p : t) mesh.vertices.push_back(toPoint(p));
    mesh.triangles.push_back({base, base + 1, base + 2});
  }
  if (mesh.triangles.empty()) fail(s, "a surface needs quads or triangles");
  const std::string encoding = getOr<std::string>(s, "encoding", "f32");
  if (encoding != "f32" && encoding != "packed") fail(s["encoding"], "encoding is f32 or packed");
  const std::string tree = surfaceTreeBlock(mesh, encoding == "f32" ? vertexEncoding::f32 : vertexEncoding::packed,
                                            getOr<int>(s, "group", 999));
  // As in the client's data, the first tree block is empty and the second
  // holds the geometry.
  return surfacePayload(surfaceBody("", tree, getOr<int>(s, "portal", -1)));
}

struct worldSettings {
  float spacing = 4;
  std::uint32_t tilesPerCell = 10;
  int padding = 2;
};

void outdoorPlayfield(std::uint32_t id, const YAML::Node& p, const worldSettings& w,
                      std::vector<resourceRecord>& records, std::vector<terrainGrid>& grids) {
  onlyKeys(p, {"name", "comment", "tiles", "scale", "ground", "shapes", "water", "surfaces"});
  const auto tiles = get<std::array<int, 2>>(p, "tiles");
  if (tiles[0] <= 0 || tiles[1] <= 0 || tiles[0] % int(w.tilesPerCell) || tiles[1] % int(w.tilesPerCell) ||
      tiles[0] + w.padding > 65535 || tiles[1] + w.padding > 65535) {
    fail(p["tiles"], "tiles must be positive multiples of the tiles per cell");
  }
  const std::uint32_t cellsX = std::uint32_t(tiles[0]) / w.tilesPerCell,
                      cellsZ = std::uint32_t(tiles[1]) / w.tilesPerCell;
  const double scale = get<double>(p, "scale");
  if (!(scale > 0)) fail(p["scale"], "scale must be positive");

  terrainGrid g;
  g.playfield = id;
  g.boundsWidth = std::uint16_t(tiles[0]);
  g.boundsHeight = std::uint16_t(tiles[1]);
  g.width = std::uint16_t(tiles[0] + w.padding);
  g.height = std::uint16_t(tiles[1] + w.padding);
  g.spacing = w.spacing;
  g.scale = float(scale);
  std::vector<double> h((std::size_t(g.width) + 1) * (std::size_t(g.height) + 1), get<double>(p, "ground"));
  const auto sampleAt = [&](int i, int j) -> double& { return h[std::size_t(j) * (g.width + 1u) + std::size_t(i)]; };
  for (const auto& s : p["shapes"]) {
    onlyKeys(s, {"plateau", "hill", "height", "comment"});
    const bool hill = bool(s["hill"]);
    if (hill == bool(s["plateau"])) fail(s, "a shape is a plateau or a hill");
    const auto area = (hill ? s["hill"] : s["plateau"]).as<std::array<double, 4>>();  // x0, z0, x1, z1
    const double top = get<double>(s, "height");
    const double cx = (area[0] + area[2]) / 2, cz = (area[1] + area[3]) / 2;
    const double hw = (area[2] - area[0]) / 2, hd = (area[3] - area[1]) / 2;
    for (int j = 0; j <= g.height; ++j) {
      for (int i = 0; i <= g.width; ++i) {
        const double x = i * double(w.spacing), z = j * double(w.spacing);
        if (x < area[0] || x > area[2] || z < area[1] || z > area[3]) continue;
        double& v = sampleAt(i, j);
        if (!hill) {
          v = top;
        } else {
          const double f = 1 - std::max(std::abs(x - cx) / hw, std::abs(z - cz) / hd);
          if (f > 0) v = std::max(v, v + (top - v) * f);
        }
      }
    }
  }
  g.samples.reserve(h.size());
  for (double v : h) g.samples.push_back(heightByte(p, v, scale));
  grids.push_back(std::move(g));

  std::vector<waterPolygon> water;
  for (const auto& wp : p["water"]) {
    onlyKeys(wp, {"flags", "vertices", "faces", "comment"});
    waterPolygon poly;
    poly.flags = get<std::uint32_t>(wp, "flags");
    for (const auto& v : wp["vertices"]) poly.vertices.push_back(toPoint(v));
    for (const auto& f : wp["faces"]) {
      const auto face = f.as<std::array<std::uint16_t, 3>>();
      for (auto i : face) {
        if (i >= poly.vertices.size()) fail(f, "face index beyond the vertices");
      }
      poly.faces.push_back(face);
    }
    water.push_back(std::move(poly));
  }
  const std::string name = getOr<std::string>(p, "name", "");
  records.push_back({playfieldType, id, 1, playfieldRecord(id, name, id, w.tilesPerCell, cellsX * cellsZ, water)});
  records.push_back({tilemapType, id, 1, outdoorTilemap(std::uint16_t(tiles[0]), std::uint16_t(tiles[1]), w.spacing)});
  std::set<std::uint32_t> cells;
  for (const auto& s : p["surfaces"]) {
    const auto cell = get<std::uint32_t>(s, "cell");
    if (cell >= cellsX * cellsZ || !cells.insert(cell).second) fail(s, "cell outside the grid or listed twice");
    records.push_back({surfaceType, id * 65536 + cell, 4, surfaceFrom(s)});
  }
}

// A room library (1000001) with its "GNDA" ground tilemap (1000009, id
// `tilemap`, by default 60000 + the library id) and one surface per room that
// lists one (1000013, id = library × 65536 + room, in the room's own frame).
void roomLibrary(std::uint32_t id, const YAML::Node& l, std::vector<resourceRecord>& records) {
  onlyKeys(l, {"name", "comment", "ground", "room_count", "filler", "rooms"});
  const YAML::Node& gd = l["ground"];
  onlyKeys(gd, {"tilemap", "tiles", "spacing", "scale", "tile", "floor", "ceiling", "heights"});
  const auto tilemap = getOr<std::uint32_t>(gd, "tilemap", 60000 + id);
  const auto tiles = get<std::array<std::uint16_t, 2>>(gd, "tiles");
  if (tilemap == id || tiles[0] == 0 || tiles[1] == 0) fail(gd, "bad tilemap id or size");
  dungeonGround g;
  g.width = tiles[0];
  g.depth = tiles[1];
  g.spacing = get<float>(gd, "spacing");
  g.scale = get<float>(gd, "scale");
  const std::size_t area = std::size_t(g.width) * g.depth;
  const auto byte = [&](const char* key) {
    const int v = get<int>(gd, key);
    if (v < 0 || v > 255) fail(gd[key], std::string(key) + " is a byte");
    return std::uint8_t(v);
  };
  g.tiles.assign(area, byte("tile"));
  g.floors.assign(area, byte("floor"));
  g.ceilings.assign(area, byte("ceiling"));
  g.heights = get<std::vector<std::uint16_t>>(gd, "heights");
  if (g.heights.empty() || g.heights.size() > 128 || (g.tiles[0] & 0x7F) >= g.heights.size()) {
    fail(gd, "1 to 128 tileset heights, and the tile type below their count");
  }

  const auto count = get<std::uint32_t>(l, "room_count");
  const YAML::Node& listed = l["rooms"];
  std::vector<roomRecord> rooms(count);
  std::vector<bool> given(count, false);
  for (const auto& kv : listed) {
    const auto index = kv.first.as<std::uint32_t>();
    const YAML::Node& r = kv.second;
    onlyKeys(r, {"bounds", "position", "rotation", "doors", "surface", "comment"});
    if (index >= count || given[index]) fail(kv.first, "room index beyond room_count or listed twice");
    given[index] = true;
    roomRecord& room = rooms[index];
    room.bounds = get<std::array<std::uint16_t, 4>>(r, "bounds");
    room.position = toPoint(r["position"]);
    room.flags = std::uint8_t(getOr<int>(r, "rotation", 0) & 3);
    for (const auto& d : r["doors"]) room.doors.push_back(d.as<std::array<std::int16_t, 2>>());
    if (r["surface"]) records.push_back({surfaceType, id * 65536 + index, 4, surfaceFrom(r["surface"])});
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!given[i]) rooms[i].bounds = get<std::array<std::uint16_t, 4>>(l, "filler");
  }
  for (const auto& room : rooms) {
    const auto& b = room.bounds;
    if (!(b[0] < b[2] && b[1] < b[3] && b[2] <= g.width && b[3] <= g.depth)) fail(l, "a room lies outside the tilemap");
  }
  records.push_back({playfieldType, id, 1, roomLibraryRecord(id, tilemap, rooms)});
  records.push_back({tilemapType, tilemap, 1, dungeonTilemapRecord(g)});
}

void writeText(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// The shipped zone links: the description is the "target" set; the
// "original" set is the same without what only later clients carry.
std::string zoneLinks(const fs::path& source) {
  const YAML::Node target = YAML::LoadFile(source.string());
  if (!target.IsMap()) throw std::runtime_error(source.string() + ": expected a mapping of playfields");
  YAML::Node original = YAML::Clone(target);
  for (auto pf : original) {
    for (auto door : pf.second["doors"]) {
      for (const char* key : {"shuttle", "requirements", "refusal_message", "arrival"}) door.remove(key);
    }
  }
  YAML::Node all(YAML::NodeType::Map);
  all["original"] = original;
  all["target"] = target;
  YAML::Emitter out;
  out.SetIndent(2);
  out << all;
  if (!out.good()) throw std::runtime_error("cannot write the zone links: " + out.GetLastError());
  return "# Generated from tools/client_tree/zone_links.yaml at build time; do not edit.\n" + std::string(out.c_str()) +
         "\n";
}

}  // namespace

void generateWorld(const fs::path& source, std::vector<resourceRecord>& records, const fs::path& root) {
  const YAML::Node world = YAML::LoadFile((source / "world.yaml").string());
  onlyKeys(world, {"spacing", "tiles_per_cell", "padding", "playfields", "libraries", "models"});
  worldSettings w;
  w.spacing = getOr<float>(world, "spacing", w.spacing);
  w.tilesPerCell = getOr<std::uint32_t>(world, "tiles_per_cell", w.tilesPerCell);
  w.padding = getOr<int>(world, "padding", w.padding);
  if (w.tilesPerCell == 0 || w.padding < 0 || !(w.spacing >= 1)) fail(world, "bad grid settings");

  std::vector<terrainGrid> grids;
  for (const auto& pf : world["playfields"]) {
    outdoorPlayfield(pf.first.as<std::uint32_t>(), pf.second, w, records, grids);
  }
  for (const auto& lib : world["libraries"]) roomLibrary(lib.first.as<std::uint32_t>(), lib.second, records);
  for (const auto& m : world["models"]) {
    onlyKeys(m, {"ids", "b1", "b3", "comment"});
    const auto ids = get<std::array<std::uint32_t, 2>>(m, "ids");  // first and last, inclusive
    const auto b1 = get<int>(m, "b1"), b3 = get<int>(m, "b3");
    if (ids[0] > ids[1] || b1 < -128 || b1 > 127 || b3 < -128 || b3 > 127) fail(m, "bad model range or size");
    for (std::uint32_t id = ids[0]; id <= ids[1]; ++id) {
      records.push_back({modelType, id, 1000001, modelRecord(std::int8_t(b1), std::int8_t(b3))});
    }
  }
  writeText(root / "terrain.bin", terrainFile(grids));
  writeText(root / "zone_links.yaml", zoneLinks(source / "zone_links.yaml"));
}

}  // namespace qv::tools
