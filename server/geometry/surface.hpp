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
  vec3 normal{};                // points as (b − a) × (c − a)
  std::array<vec3, 3> edges{};  // unit directions a→b, b→c, c→a (zero for a zero-length edge)
  std::array<vec3, 3> sides{};  // in-plane unit normals pointing away from the triangle
  vec3 lengths{};
  float plane = 0;  // −(normal · a)
  vec3 side{};      // per edge i from vertex v: −(sides[i] · v)
  vec3 tangent{};   // per edge i from vertex v: −(edges[i] · v)

  // Sphere tests (one-sided: the centre must lie in front of or in the plane).
  struct candidacy {
    bool accepted = false;
    float distanceSquared = 0;
    float lateralSquared = 0;
  };
  // Whether the triangle lies within the squared limit of the centre, judged
  // by the plane and the first edge the centre lies beyond.
  candidacy candidate(float limitSquared, const vec3& centre) const;
  // The point of the triangle nearest to the centre and its distance.
  sceneHit contact(const vec3& centre) const;
};

surfaceTriangle newSurfaceTriangle(const vec3& a, const vec3& b, const vec3& c);

struct surfaceGroup {
  std::array<float, 6> bounds{};  // min x, y, z, max x, y, z as stored
  std::vector<std::array<std::uint32_t, 3>> triangles;
  mutable std::vector<surfaceTriangle> geometry;  // filled by initialize()

  // The first triangle met from `origin` along `direction` (t < 1), against
  // its normal only.
  sceneHit line(const vec3& origin, const vec3& direction) const;
  // The nearest triangle within `radius` of the centre.
  sceneHit sphere(float radius, const vec3& centre) const;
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

  // The first triangle the segment meets (t a fraction of end − start).
  sceneHit line(const vec3& start, const vec3& end) const;
  sceneHit nodeLine(int node, float limit, const vec3& start, const vec3& end) const;
  // The nearest upward triangle straight below the position, within `drop`;
  // without one the point (x, 0, z), normal (0, 1, 0) and no hit.
  sceneHit floor(float drop, const vec3& position) const;
  sceneHit nodeFloor(int node, float drop, float limit, const vec3& position) const;
  // The nearest triangle touched by the sphere (t = distance to the contact).
  sceneHit sphere(float radius, const vec3& centre) const;
  sceneHit nodeSphere(int node, float radius, float reach, const vec3& centre) const;

 private:
  mutable std::once_flag prepare_;
};

struct sceneSurface {
  std::unique_ptr<surfaceTree> primary;
  std::unique_ptr<surfaceTree> invisible;

  // Both trees asked; the invisible tree wins unless its answer lies strictly
  // farther from the start or centre.
  sceneHit line(const vec3& start, const vec3& end) const;
  sceneHit sphere(float radius, const vec3& centre) const;
};

using surfaceBox = std::array<float, 6>;  // min x, y, z, max x, y, z

// Tolerance on t of the segment queries.
inline constexpr float surfaceEpsilon = 1.1920928955078125e-6f;

// True when the segment misses the box.
bool surfaceLineExcluded(const surfaceBox& box, const vec3& start, const vec3& end);
// True when on some axis both ends lie strictly below the minimum or above the maximum.
bool surfaceSegmentOutside(const surfaceBox& box, const vec3& start, const vec3& end);
// True when the box holds (x, z) and reaches the interval from y − drop to y.
bool surfaceFloorOverlap(const surfaceBox& box, const vec3& position, float drop);
// True when the box reaches the cube of half-size `reach` around the centre.
bool surfaceOverlap(const surfaceBox& box, const vec3& centre, float reach);
double surfaceDot(const vec3& a, const vec3& b);
double surfaceDistanceSquared(const vec3& a, const vec3& b);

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
