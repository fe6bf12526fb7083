#pragma once
// Which playfields of the client's resource database are outdoor playfields,
// and their cell grids: a playfield record (1000001) whose tilemap (1000009)
// carries the tag "CHGA".
#include "assets/game_database.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

namespace qv {

struct scenePlayfield {
  int cellsX = 0, cellsZ = 0;
  float cellWidth = 0, cellDepth = 0;
  float sizeX = 0, sizeZ = 0;
};

// The grid of one playfield record, given the record's id, its payload and a
// reader of tilemap records; none when its tilemap is not an outdoor one.
result<std::optional<scenePlayfield>> outdoorPlayfield(
    std::uint32_t id, std::string_view payload,
    const std::function<result<std::string_view>(std::uint32_t tilemap)>& readTilemap);

// Every outdoor playfield of the database by playfield id. The first bad
// record ends the operation with its error.
result<std::map<std::uint32_t, scenePlayfield>> outdoorPlayfields(const gameDatabase& db);

}  // namespace qv
