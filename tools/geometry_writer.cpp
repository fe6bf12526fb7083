#include "geometry_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace qv::tools {

void putU16(std::string& out, std::uint16_t v) {
  out += char(v & 0xFF);
  out += char(v >> 8);
}
void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}
void putI32(std::string& out, std::int32_t v) { putU32(out, std::uint32_t(v)); }
void putF32(std::string& out, float v) { putU32(out, std::bit_cast<std::uint32_t>(v)); }

std::string terrainFile(const std::vector<terrainGrid>& grids) {
  std::string out = "QVTERR02";
  putU32(out, std::uint32_t(grids.size()));
  for (const auto& g : grids) {
    if (g.samples.size() != (std::size_t(g.width) + 1) * (std::size_t(g.height) + 1)) {
      throw std::runtime_error("terrain grid " + std::to_string(g.playfield) + " has the wrong number of samples");
    }
    putU32(out, g.playfield);
    putU16(out, g.width);
    putU16(out, g.height);
    putU16(out, g.boundsWidth);
    putU16(out, g.boundsHeight);
    putF32(out, g.spacing);
    putF32(out, g.scale);
    out.append(g.samples.begin(), g.samples.end());
  }
  return out;
}

std::string playfieldRecord(std::uint32_t id, std::string_view name, std::uint32_t tilemap, std::uint32_t tilesPerCell,
                            std::uint32_t cells, const std::vector<waterPolygon>& water) {
  std::string out;
  putU32(out, 8);
  putU32(out, id);
  std::string padded(name.substr(0, 31));
  padded.resize(32, '\0');
  out += padded;
  putU32(out, tilemap);
  putU32(out, tilesPerCell);
  putU32(out, cells);
  for (std::uint32_t c = 0; c < cells; ++c) putU32(out, 0);  // no objects in any cell
  putU32(out, std::uint32_t(water.size()));
  for (const auto& p : water) {
    putU32(out, p.flags);
    putU32(out, std::uint32_t(p.vertices.size()));
    for (const auto& v : p.vertices) {
      for (float f : v) putF32(out, f);
    }
    putU32(out, std::uint32_t(p.faces.size()));
    for (const auto& f : p.faces) {
      for (auto i : f) putU16(out, i);
    }
  }
  return out;
}

std::string outdoorTilemap(std::uint16_t width, std::uint16_t depth, float spacing) {
  std::string out = "CHGA";
  out.append(8, '\0');
  putU16(out, width);
  putU16(out, depth);
  putF32(out, spacing);
  return out;
}

std::string modelRecord(std::int8_t b1, std::int8_t b3) {
  std::string out(32, '\0');
  putU32(out, 1009);  // (n + 1) × 1009 with n = 0
  out += char(0);
  out += char(b1);
  out += char(0);
  out += char(b3);
  return out;
}

namespace {

void putIndex(std::string& out, std::uint32_t v, std::size_t limit) {
  if (limit < 256) {
    out += char(v);
  } else if (limit < 65536) {
    putU16(out, std::uint16_t(v));
  } else {
    putU32(out, v);
  }
}

struct buildNode {
  float split = 0;
  std::int32_t axis = 0;
  std::vector<std::uint32_t> groups;
  std::unique_ptr<buildNode> below, above;
};

struct treeBuilder {
  const surfaceMesh& mesh;
  std::size_t groupSize;
  std::vector<std::vector<std::uint32_t>> groups;  // triangle indices per group
  int nodes = 0;

  point centroid(std::uint32_t t) const {
    point c{};
    for (auto v : mesh.triangles[t]) {
      for (int a = 0; a < 3; ++a) c[a] += mesh.vertices[v][a] / 3;
    }
    return c;
  }

  std::unique_ptr<buildNode> leaf(const std::vector<std::uint32_t>& tris) {
    auto n = std::make_unique<buildNode>();
    ++nodes;
    for (std::size_t i = 0; i < tris.size(); i += groupSize) {
      n->groups.push_back(std::uint32_t(groups.size()));
      groups.emplace_back(tris.begin() + std::ptrdiff_t(i),
                          tris.begin() + std::ptrdiff_t(std::min(tris.size(), i + groupSize)));
    }
    return n;
  }

  std::unique_ptr<buildNode> build(std::vector<std::uint32_t> tris, int depth) {
    if (tris.size() <= groupSize || depth >= 40) return leaf(tris);
    point lo{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    point hi{-lo[0], -lo[1], -lo[2]};
    for (auto t : tris) {
      const point c = centroid(t);
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], c[a]);
        hi[a] = std::max(hi[a], c[a]);
      }
    }
    int axis = 0;
    for (int a = 1; a < 3; ++a) {
      if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
    }
    std::sort(tris.begin(), tris.end(), [&](auto x, auto y) { return centroid(x)[axis] < centroid(y)[axis]; });
    const float split = centroid(tris[tris.size() / 2])[axis];
    const auto middle = std::partition_point(tris.begin(), tris.end(), [&](auto t) { return centroid(t)[axis] < split; });
    if (middle == tris.begin()) return leaf(tris);
    auto n = std::make_unique<buildNode>();
    ++nodes;
    n->split = split;
    n->axis = axis;
    n->below = build(std::vector<std::uint32_t>(tris.begin(), middle), depth + 1);
    n->above = build(std::vector<std::uint32_t>(middle, tris.end()), depth + 1);
    return n;
  }
};

void writeNode(std::string& out, const buildNode& n, std::size_t groupCount) {
  putF32(out, n.split);
  putI32(out, n.axis);
  putU32(out, std::uint32_t(n.groups.size()));
  if (!n.groups.empty()) {
    for (auto g : n.groups) putIndex(out, g, groupCount);
    return;
  }
  writeNode(out, *n.below, groupCount);
  writeNode(out, *n.above, groupCount);
}

}  // namespace

std::string surfaceTreeBlock(const surfaceMesh& mesh, vertexEncoding encoding, int groupSize) {
  if (mesh.vertices.empty() || mesh.triangles.empty()) throw std::runtime_error("a surface tree needs triangles");
  if (groupSize < 1 || groupSize > 999) throw std::runtime_error("group size must be 1 to 999");
  treeBuilder b{mesh, std::size_t(groupSize), {}, 0};
  std::vector<std::uint32_t> all(mesh.triangles.size());
  std::iota(all.begin(), all.end(), 0u);
  const auto root = b.build(std::move(all), 0);

  std::string out("KDTreeFile\0", 11);
  putI32(out, std::int32_t(b.groups.size()));
  putI32(out, b.nodes);
  putI32(out, 3);
  putI32(out, std::int32_t(mesh.vertices.size()));
  if (encoding == vertexEncoding::f32) {
    putF32(out, -99999.0f);
    for (int a = 0; a < 3; ++a) {
      for (const auto& v : mesh.vertices) putF32(out, v[a]);
    }
  } else {
    point origin = mesh.vertices[0];
    for (const auto& v : mesh.vertices) {
      for (int a = 0; a < 3; ++a) origin[a] = std::min(origin[a], v[a]);
    }
    if (origin[0] == -99999.0f) throw std::runtime_error("packed vertices cannot start at x = -99999");
    for (float f : origin) putF32(out, f);
    for (int a = 0; a < 3; ++a) {
      for (const auto& v : mesh.vertices) {
        const double steps = std::round((double(v[a]) - origin[a]) / double(0.01f));
        if (steps < 0 || steps > 65535) throw std::runtime_error("mesh too large for packed vertices");
        putU16(out, std::uint16_t(steps));
      }
    }
  }
  for (const auto& g : b.groups) {
    std::array<float, 6> bounds{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                                std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                -std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
    for (auto t : g) {
      for (auto v : mesh.triangles[t]) {
        for (int a = 0; a < 3; ++a) {
          bounds[a] = std::min(bounds[a], mesh.vertices[v][a]);
          bounds[a + 3] = std::max(bounds[a + 3], mesh.vertices[v][a]);
        }
      }
    }
    putI32(out, std::int32_t(g.size()));
    for (float f : bounds) putF32(out, f);
    for (auto t : g) {
      for (auto v : mesh.triangles[t]) putIndex(out, v, mesh.vertices.size());
    }
  }
  writeNode(out, *root, b.groups.size());
  return out;
}

std::string surfaceBody(std::string_view first, std::string_view second, int portalVertices) {
  std::string out;
  for (auto tree : {first, second}) {
    putU32(out, std::uint32_t(tree.size()));
    out += tree;
  }
  if (portalVertices < 0) {
    putU32(out, 0);
  } else {
    const std::size_t bytes = portalVertices > 0 ? 12 * std::size_t(portalVertices) + 16 : 8;
    putU32(out, std::uint32_t(4 + bytes));
    putI32(out, portalVertices);
    out.append(bytes, '\0');
  }
  return out;
}

std::string surfacePayload(std::string_view body) {
  uLongf size = compressBound(uLong(body.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(body.data()),
                uLong(body.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("zlib deflate failed");
  }
  packed.resize(size);
  std::string out;
  putU32(out, std::uint32_t(body.size()));
  return out + packed;
}

}  // namespace qv::tools
