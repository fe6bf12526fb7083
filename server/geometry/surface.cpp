/*
 * Turns a compressed surface payload into triangle trees and prepares them for queries. The
 * payload's announced size is checked and its zlib stream inflated; a reader then walks the body
 * through two optional tree blocks and an optional portal block, whose contents are skipped. The
 * reader keeps its first error and later reads return zero, so several reads may run before one
 * check. Counts and indices are validated while decoding, because the later steps index vertices,
 * groups and nodes without checks. Triangle planes and node bounds are computed later, on a tree's
 * first initialize().
 */
#include "geometry/surface.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace qv {

namespace {

// The explicit length of 11 keeps the terminating zero byte, which is part of the compared header.
constexpr std::string_view treeMagic{"KDTreeFile\0", 11};
// Found in place of the x origin, this value says that the vertices are stored as plain floats and
// that no origin follows.
constexpr float floatVertices = -99999.0f;

// Inflates a zlib stream, producing at most `limit` bytes.
result<std::string> inflateLimited(std::string_view in, std::size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::unexpected(error("zlib: cannot initialise"));
  std::string out(limit, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(limit);
  int rc = Z_OK;
  // The loop also ends when the output is full, without an error, so a longer stream comes back as
  // exactly `limit` bytes and the caller has to compare sizes.
  while (z.avail_out > 0) {
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0)) {
      // No more input before the stream's end.
      inflateEnd(&z);
      return std::unexpected(error("unexpected EOF"));
    }
    if (rc != Z_OK) {
      std::string msg = z.msg ? z.msg : "inflate failed";
      inflateEnd(&z);
      return std::unexpected(error("zlib: " + msg));
    }
  }
  out.resize(limit - z.avail_out);
  inflateEnd(&z);
  return out;
}

void extend(std::array<float, 6>& into, const std::array<float, 6>& b) {
  for (int i = 0; i < 3; ++i) {
    into[i] = std::min(into[i], b[i]);
    into[i + 3] = std::max(into[i + 3], b[i + 3]);
  }
}

// The identity for extend(): with minima at +infinity and maxima at -infinity, the first box
// merged replaces all six values.
constexpr std::array<float, 6> emptyBounds{
    std::numeric_limits<float>::infinity(),  std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::infinity(),  -std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};

}  // namespace

const error& shortSurfaceError() {
  static const error e("unexpected end of scene surface");
  return e;
}

bool surfaceReader::skip(std::size_t n) {
  if (err_) return false;
  if (remaining() < n) {
    fail(shortSurfaceError());
    return false;
  }
  pos_ += n;
  return true;
}

// The width follows from the limit, not from the data: a limit of 200 reads one byte per index,
// 256 or 300 reads two, 70000 reads four. An error yields an empty list.
std::vector<std::uint32_t> surfaceReader::indices(std::int64_t count, std::uint64_t limit) {
  std::vector<std::uint32_t> out;
  if (err_) return out;
  const std::size_t width = limit < 256 ? 1 : limit < 65536 ? 2 : 4;
  // Dividing the remaining bytes instead of multiplying the count avoids overflow, and checking
  // before reserve() keeps a corrupt count from causing a huge allocation.
  if (count < 0 || std::uint64_t(remaining() / width) < std::uint64_t(count)) {
    fail(error("truncated surface indices"));
    return out;
  }
  out.reserve(std::size_t(count));
  for (std::int64_t i = 0; i < count; ++i) {
    std::uint32_t v = width == 1 ? read<std::uint8_t>() : width == 2 ? read<std::uint16_t>() : read<std::uint32_t>();
    if (v >= limit) {
      fail(errorf("surface index {} exceeds {}", v, limit));
      return {};
    }
    out.push_back(v);
  }
  return out;
}

// Reads a block in its stored order: magic, four counts, vertices, triangle groups, then the nodes
// in pre-order. Returns null once the reader holds an error.
std::unique_ptr<surfaceTree> surfaceReader::tree() {
  if (err_) return nullptr;
  std::string_view magic;
  const bool haveMagic = remaining() >= treeMagic.size();
  if (haveMagic) magic = body_.substr(pos_, treeMagic.size());
  skip(treeMagic.size());
  const auto groups = read<std::int32_t>();
  const auto nodes = read<std::int32_t>();
  const auto three = read<std::int32_t>();
  const auto vertices = read<std::int32_t>();
  if (err_) return nullptr;
  const std::size_t left = remaining();
  // Each count is held against the least space its items need: 28 bytes for a group's count and
  // six bounds, 12 for a node's three fields, 6 for a vertex of three 16-bit values. This bounds
  // the allocations that follow.
  if (magic != treeMagic || three != 3 || groups <= 0 || nodes <= 0 || vertices <= 0 ||
      std::size_t(groups) > left / 28 || std::size_t(nodes) > left / 12 || std::size_t(vertices) > left / 6) {
    fail(error("invalid surface tree header"));
    return nullptr;
  }
  auto t = std::make_unique<surfaceTree>();
  t->vertices.resize(std::size_t(vertices));
  const float originX = read<float>();
  if (originX == floatVertices) {
    // Coordinates are stored axis by axis: the x of each vertex first, then the y values, then the
    // z values.
    for (int axis = 0; axis < 3; ++axis) {
      for (auto& v : t->vertices) v[axis] = read<float>();
    }
  } else {
    // Braced initialisers are evaluated from left to right, so y is read before z. Each 16-bit
    // value then counts hundredths from the origin: origin 10 and stored 250 give 12.5.
    const std::array<float, 3> origin{originX, read<float>(), read<float>()};
    for (int axis = 0; axis < 3; ++axis) {
      for (auto& v : t->vertices) v[axis] = float(double(origin[axis]) + double(read<std::uint16_t>()) * double(0.01f));
    }
  }
  if (err_) return nullptr;
  for (const auto& v : t->vertices) {
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) {
      fail(error("nonfinite surface vertex"));
      return nullptr;
    }
  }
  t->groups.resize(std::size_t(groups));
  for (auto& g : t->groups) {
    const auto count = read<std::int32_t>();
    if (err_) return nullptr;
    if (count < 1 || count > 999) {
      fail(errorf("invalid surface triangle count {}", count));
      return nullptr;
    }
    for (auto& b : g.bounds) b = read<float>();
    // Three indices per triangle, each checked against the vertex count, so initialize() can look
    // the vertices up directly.
    const auto list = indices(3 * std::int64_t(count), std::uint64_t(vertices));
    if (err_) return nullptr;
    g.triangles.resize(std::size_t(count));
    for (std::size_t i = 0; i < g.triangles.size(); ++i)
      g.triangles[i] = {list[3 * i], list[3 * i + 1], list[3 * i + 2]};
  }
  t->nodes.reserve(std::size_t(nodes));
  node(*t, std::size_t(nodes), 0);
  if (err_) return nullptr;
  // node() refuses to exceed the announced count; this catches a tree that ends with fewer nodes.
  if (t->nodes.size() != std::size_t(nodes)) {
    fail(error("surface node count differs from header"));
    return nullptr;
  }
  return t;
}

// Appends the node before reading its children, which gives the pre-order that initialize()
// depends on. A non-zero group count makes a leaf; zero makes an inner node, followed by its lower
// and then its upper subtree.
int surfaceReader::node(surfaceTree& t, std::size_t limit, int depth) {
  if (err_) return -1;
  if (t.nodes.size() >= limit) {
    fail(error("surface nodes exceed header count"));
    return -1;
  }
  if (depth >= surfaceTreeDepthLimit) {
    fail(errorf("surface tree deeper than {} levels", surfaceTreeDepthLimit));
    return -1;
  }
  surfaceNode n;
  n.split = read<float>();
  n.axis = read<std::int32_t>();
  const auto count = read<std::uint32_t>();
  if (err_) return -1;
  const int index = int(t.nodes.size());
  t.nodes.push_back(std::move(n));
  if (count > 0) {
    auto list = indices(count, t.groups.size());
    if (err_) return -1;
    t.nodes[std::size_t(index)].groups = std::move(list);
    return index;
  }
  const std::int32_t axis = t.nodes[std::size_t(index)].axis;
  if (axis < 0 || axis > 2) {
    fail(errorf("invalid surface split axis {}", axis));
    return -1;
  }
  const int below = node(t, limit, depth + 1);
  const int above = node(t, limit, depth + 1);
  if (err_) return -1;
  // The node is reached by index again because the recursive calls have appended to the vector in
  // the meantime.
  t.nodes[std::size_t(index)].children = {below, above};
  return index;
}

result<sceneSurface> decodeSurfaceBody(std::string_view body) {
  surfaceReader r(body);
  std::array<std::unique_ptr<surfaceTree>, 2> trees;
  for (auto& slot : trees) {
    const auto length = r.read<std::uint32_t>();
    if (r.err() || length == 0) continue;
    const std::size_t start = r.position();
    slot = r.tree();
    // The block must end exactly where its length says, or the blocks after it would be read from
    // the wrong offset.
    if (!r.err() && r.position() - start != length) r.fail(error("surface tree length differs from header"));
  }
  // A lone second tree becomes the primary one, since the queries of sceneSurface answer no hit
  // without a primary tree.
  if (!trees[0]) std::swap(trees[0], trees[1]);
  const auto portal = r.read<std::uint32_t>();
  if (!r.err() && portal != 0) {
    const std::size_t start = r.position();
    const auto count = r.read<std::int32_t>();
    if (!r.err()) {
      // The bytes that follow the vertex count: 2 vertices need 12 * 2 + 16 = 40, none need 8. The
      // block's own length also includes the 4 bytes of the count.
      const std::int64_t need = count > 0 ? 12 * std::int64_t(count) + 16 : 8;
      if (count < 0 || std::uint64_t(need) > r.remaining()) {
        r.fail(error("invalid surface portal vertex count"));
      } else {
        r.skip(std::size_t(need));
        if (r.position() - start != portal) r.fail(error("surface portal length differs from header"));
      }
    }
  }
  if (r.err()) return std::unexpected(r.err());
  if (r.remaining() != 0) return std::unexpected(error("unexpected bytes after scene surface"));
  sceneSurface s;
  s.primary = std::move(trees[0]);
  s.invisible = std::move(trees[1]);
  return s;
}

result<sceneSurface> decodeSceneSurface(std::string_view payload, std::uint32_t version) {
  std::uint32_t size = 0;
  if (version != surfaceFormatVersion || !readAt(payload, 0, size)) {
    return std::unexpected(error("invalid scene surface version or header"));
  }
  // Checked before inflating, because the output buffer is allocated at the full limit up front.
  if (size > surfaceSizeLimit) return std::unexpected(error("scene surface exceeds native size limit"));
  // One byte more than announced is enough to tell a longer body.
  auto body = inflateLimited(payload.substr(4), std::size_t(size) + 1);
  if (!body) return std::unexpected(body.error());
  if (body->size() != size) return std::unexpected(error("scene surface decompressed size differs from header"));
  return decodeSurfaceBody(*body);
}

surfaceTriangle newSurfaceTriangle(const vec3& a, const vec3& b, const vec3& c) {
  const std::array<vec3, 3> v{a, b, c};
  surfaceTriangle t;
  for (int i = 0; i < 3; ++i) {
    const vec3 e = sub(v[(i + 1) % 3], v[i]);
    const double length = std::sqrt(double(e[0]) * e[0] + double(e[1]) * e[1] + double(e[2]) * e[2]);
    t.lengths[i] = float(length);
    t.edges[i] = length == 0 ? vec3{} : vec3{float(e[0] / length), float(e[1] / length), float(e[2] / length)};
  }
  // The edges c→a and a→b, in this order, give the same direction as (b - a) × (c - a). Swapping
  // them would flip the triangle's front side.
  t.normal = surfaceNormal(t.edges[2], t.edges[0]);
  t.plane = -dot(t.normal, a);
  for (int i = 0; i < 3; ++i) {
    t.sides[i] = surfaceNormal(t.edges[i], t.normal);
    // With this offset, sides[i] · p + side[i] is positive when p lies beyond edge i, which is the
    // test the segment query makes.
    t.side[i] = -dot(t.sides[i], v[i]);
    t.tangent[i] = -dot(t.edges[i], v[i]);
  }
  return t;
}

void surfaceTree::initialize() const {
  // The mutable fields are written inside call_once, so concurrent first queries wait for the data
  // to be complete and later ones read it without a lock.
  std::call_once(prepare_, [this] {
    for (const auto& g : groups) {
      g.geometry.clear();
      g.geometry.reserve(g.triangles.size());
      for (const auto& tri : g.triangles) {
        g.geometry.push_back(newSurfaceTriangle(vertices[tri[0]], vertices[tri[1]], vertices[tri[2]]));
      }
    }
    // Children follow their parent in pre-order, so walking backwards
    // finishes both children before the node.
    for (std::size_t i = nodes.size(); i-- > 0;) {
      const surfaceNode& n = nodes[i];
      n.bounds = emptyBounds;
      if (!n.groups.empty()) {
        for (auto g : n.groups) extend(n.bounds, groups[g].bounds);
      } else {
        for (int child : n.children) extend(n.bounds, nodes[std::size_t(child)].bounds);
      }
    }
  });
}

}  // namespace qv
