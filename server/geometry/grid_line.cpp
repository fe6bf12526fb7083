/*
 * Sets up and advances a grid walk that changes one axis per step, always the one whose next
 * boundary comes first. The caller visits cell, calls advance(), and goes on while remaining is
 * above zero.
 */
#include "geometry/grid_line.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace qv {

namespace {
// Far beyond any playfield; keeps cell arithmetic inside int.
constexpr double cellLimit = double(1 << 28);
}  // namespace

int truncatedCell(double v) {
  if (std::isnan(v)) return 0;
  if (v >= cellLimit) return int(cellLimit);
  if (v <= -cellLimit) return -int(cellLimit);
  return int(v);
}

gridLine newGridLine(std::array<double, 2> origin, std::array<double, 2> delta, std::array<int, 2> endCell) {
  gridLine g;
  for (int axis = 0; axis < 2; ++axis) g.cell[axis] = truncatedCell(origin[axis]);
  // Counts single-axis steps, so going from (0, 0) to (2, 1) visits 4 cells.
  g.remaining = 1 + std::llabs(std::int64_t(endCell[0]) - g.cell[0]) + std::llabs(std::int64_t(endCell[1]) - g.cell[1]);
  for (int axis = 0; axis < 2; ++axis) {
    double distance;
    if (delta[axis] < 0) {
      g.step[axis] = -1;
      distance = origin[axis] - std::floor(origin[axis]);
    } else {
      g.step[axis] = 1;
      distance = std::floor(origin[axis]) + 1 - origin[axis];
    }
    // Infinite on an axis the segment does not move along, so it never steps there.
    const double increment =
        delta[axis] == 0 ? std::numeric_limits<double>::infinity() : g.step[axis] * 100.0 / delta[axis];
    g.increment[axis] = float(increment);
    // From 2.25 with a delta of 4, the boundary is 0.75 cells away and a cell takes 25, so the
    // first crossing is at 18.75.
    g.next[axis] = float(distance * g.increment[axis]);
  }
  return g;
}

void gridLine::advance() {
  if (--remaining <= 0) return;
  const int axis = next[0] >= next[1] ? 1 : 0;
  cell[axis] += step[axis];
  next[axis] += increment[axis];
}

}  // namespace qv
