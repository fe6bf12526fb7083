#pragma once
// Client surface resources (type 1000013, format 4): walls, floors and
// buildings of outdoor cells and dungeon rooms, as up to two triangle sets
// organised in kd-trees. Decoded once per resource; each tree prepares its
// triangle data on its first query.
#include "geometry/byte_reader.hpp"
#include "geometry/vector.hpp"
#include "task/error.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::uint32_t surfaceFormatVersion = 4;
inline constexpr std::uint32_t surfaceSizeLimit = 4'000'000;
// Pre-order subtrees nest at most this deep. Real trees are a few dozen
// levels; the bound keeps a corrupt record from exhausting the stack here and
// in the recursive queries.
inline constexpr int surfaceTreeDepthLimit = 256;

// Precomputed data of one triangle a, b, c.
struct surfaceTriangle {
  vec3 normal{};                  // points as (b − a) × (c − a)
  std::array<vec3, 3> edges{};    // unit directions a→b, b→c, c→a (zero for a zero-length edge)
  std::array<vec3, 3> sides{};    // in-plane unit normals pointing away from the triangle
  vec3 lengths{};
  float plane = 0;                // −(normal · a)
  vec3 side{};                    // per edge i from vertex v: −(sides[i] · v)
  vec3 tangent{};                 // per edge i from vertex v: −(edges[i] · v)
};

surfaceTriangle newSurfaceTriangle(const vec3& a, const vec3& b, const vec3& c);

struct surfaceGroup {
  std::array<float, 6> bounds{};  // min x, y, z, max x, y, z as stored
  std::vector<std::array<std::uint32_t, 3>> triangles;
  mutable std::vector<surfaceTriangle> geometry;  // filled by initialize()
};

struct surfaceNode {
  float split = 0;
  std::int32_t axis = 0;
  std::vector<std::uint32_t> groups;      // non-empty for a leaf
  std::array<int, 2> children{-1, -1};    // below the split, at or above it
  mutable std::array<float, 6> bounds{};  // filled by initialize()
};

class surfaceTree {
 public:
  std::vector<vec3> vertices;
  std::vector<surfaceGroup> groups;
  std::vector<surfaceNode> nodes;  // root at 0, pre-order

  // Prepares the triangle data and node bounds exactly once, however many
  // callers arrive at the same time; every query calls it first.
  void initialize() const;

 private:
  mutable std::once_flag prepare_;
};

struct sceneSurface {
  std::unique_ptr<surfaceTree> primary;
  std::unique_ptr<surfaceTree> invisible;
};

// Decodes a surface payload of the given format version.
result<sceneSurface> decodeSceneSurface(std::string_view payload, std::uint32_t version);
// Decodes an inflated body (the part after the size and zlib stream).
result<sceneSurface> decodeSurfaceBody(std::string_view body);

// "unexpected end of scene surface": a read past the end of the body.
const error& shortSurfaceError();

// A little-endian reader over the inflated body that keeps the first error;
// once one is recorded, every further read does nothing.
class surfaceReader {
 public:
  explicit surfaceReader(std::string_view body) : body_(body) {}

  template <typename T>
  T read() {
    T v{};
    if (err_) return v;
    byteReader r(body_.substr(pos_));
    if (!r.read(v)) {
      fail(shortSurfaceError());
      return T{};
    }
    pos_ += sizeof(T);
    return v;
  }
  // One tree block.
  std::unique_ptr<surfaceTree> tree();
  // One node with its subtree into `t`; its index, or −1 after an error.
  int node(surfaceTree& t, std::size_t limit, int depth);
  // `count` indices below `limit`, each as wide as `limit` needs.
  std::vector<std::uint32_t> indices(std::int64_t count, std::uint64_t limit);
  bool skip(std::size_t n);

  void fail(error e) {
    if (!err_) err_ = std::move(e);
  }
  const error& err() const { return err_; }
  std::size_t remaining() const { return body_.size() - pos_; }
  std::size_t position() const { return pos_; }

 private:
  std::string_view body_;
  std::size_t pos_ = 0;
  error err_;
};

}  // namespace qv
