#pragma once
// Handing a player over to the zone that owns its playfield: the source zone
// takes the character and the records of the items it carries out of its
// tables and asks the world directory to route it; `playerTransfer` installs
// them in the destination zone. Each side runs on its own zone task.
#include "database/item_records.hpp"
#include "database/persistence.hpp"
#include "task/error.hpp"
#include "world/state.hpp"
#include "world/zone_runtime.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace qv {

// The arrival of a transferred player in its new zone.
class playerTransfer final : public zoneCommand {
 public:
  playerTransfer(std::shared_ptr<character> p, std::map<std::uint32_t, itemRecord> i,
                 std::map<std::uint32_t, itemPlacement> pl)
      : player(std::move(p)), items(std::move(i)), placements(std::move(pl)) {}
  // Fails with "character N already has a destination owner" or
  // "transferred item N already exists at destination", changing nothing
  // here; a player with a place to return to is sent back there instead and
  // the answer is "character changed zone before admission". In a
  // retired mission's world the player is moved on at once and the answer is
  // "character changed zone before admission".
  error execute(server& zone) override;

  std::shared_ptr<character> player;
  std::map<std::uint32_t, itemRecord> items;
  std::map<std::uint32_t, itemPlacement> placements;
  // Where the player stood before it was moved: a refused arrival sends it
  // back to that place, where its arrival stores it.
  std::optional<playerPosition> returnTo;
  bool storePlace = false;
};

// Moves the character (held in the zone's table) and the items of its
// inventory to the zone of its playfield. Nothing happens without a world
// runtime or when its playfield is the zone's. A refused or undeliverable
// transfer puts everything back and answers the error. With `before`, a
// destination that refuses the arrival sends the player back to that place.
// Once it answers success, `c` belongs to the destination zone's task (which
// may already be changing it): the caller reads it no more.
error transferPlayer(server& zone, character& c, std::optional<playerPosition> before = std::nullopt);

}  // namespace qv
