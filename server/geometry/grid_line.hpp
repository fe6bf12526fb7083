#pragma once
// A walk over the cells of a 2-D grid (in cell units; the second axis is
// world z) that a straight segment crosses, in order. Shared by the terrain
// and the walk through a playfield's surface cells.
#include <array>
#include <cstdint>

namespace qv {

struct gridLine {
  std::array<int, 2> cell{};
  std::array<int, 2> step{};
  // The walk parameter (0 at the start, 100 at the end) at which the segment
  // crosses the next cell boundary on each axis, and its growth per cell.
  std::array<float, 2> next{};
  std::array<float, 2> increment{};
  std::int64_t remaining = 0;  // cells still to visit, the current one included

  // Moves to the next cell; on a tie of the two axes it steps along z.
  void advance();
};

gridLine newGridLine(std::array<double, 2> origin, std::array<double, 2> delta, std::array<int, 2> endCell);

// A coordinate in cell units truncated towards zero, saturated so that a huge
// or non-finite value still gives a cell number (NaN gives 0).
int truncatedCell(double v);

}  // namespace qv
