#pragma once
// The player entries of the world maps (the status page and the console map)
// and their JSON form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Where a character entered its current interior or mission, as seen on the
// outdoor map.
struct mapEntrance {
  std::uint32_t Playfield = 0;
  std::array<float, 3> Position{};
};

struct mapPlayer {
  std::uint32_t ID = 0;
  std::string Name;
  std::string Title;
  std::uint32_t Playfield = 0;  // a mission's private world inside a mission
  std::string Zone;
  std::array<float, 3> Position{};
  std::array<float, 4> Rotation{};
  bool Connected = false;
  std::optional<mapEntrance> Entrance;
};

// A JSON string: quotes, backslashes and control characters escaped, and
// "<", ">", "&", U+2028 and U+2029 as \u escapes so the text is safe inside
// HTML; invalid UTF-8 becomes U+FFFD.
std::string jsonString(std::string_view text);
// A 32-bit float in the shortest form that reads back as the same value
// (exponent form below 1e-6 and from 1e21 on); "null" when not finite.
std::string jsonFloat(float value);

// One entry as a JSON object: "id", "name", "title", "playfield", "zone",
// "position", "rotation", "connected" and, when present, "entrance".
std::string mapPlayerJSON(const mapPlayer& p);
// {"players":[...]} and a line break.
std::string mapPlayersDocument(const std::vector<mapPlayer>& players);

}  // namespace qv
