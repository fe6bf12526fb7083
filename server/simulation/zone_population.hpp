#pragma once
// A playfield's NPCs live in memory only while its zone is in use. At start
// only the bookkeeping is read (which playfield owns which NPC id); a zone
// loads its NPCs on the first request that is not an observation, from the
// database when they were stored before, else spawned from the game content
// and stored at once. A zone without players for 300 s writes a final
// checkpoint and drops them again.
#include "database/database_writer.hpp"
#include "database/persistence.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <functional>
#include <string_view>

namespace qv {

struct server;
class zoneRuntime;
struct zoneSteps;

// How long a zone stays awake after its last occupant.
inline constexpr std::chrono::seconds hibernationDelay{300};

// Records that a playfield's population has been stored once.
class populationWrite final : public databaseWrite {
 public:
  explicit populationWrite(std::uint32_t playfield) : playfield(playfield) {}
  error persist(transaction& tx) override;
  std::uint32_t playfield;
};

// On the process-wide value before any zone exists: the game clock, the
// population definitions, the owner of every NPC id, and the stored last NPC
// id raised (never lowered) to the end of every population.
error preparePopulations(server& s);

// Whether the zone's population has been stored before.
result<bool> populationSaved(const server& zone);

// Loads the zone's NPCs (nothing when already loaded or the world has no
// definitions). They are built on a fresh state and merged at once, so a
// failure leaves the zone as it was, asleep.
error activatePopulation(server& zone);

// On the 1 s tick: puts an unoccupied zone to sleep 300 s after it was last
// occupied, after a successful final checkpoint. True when it slept.
result<bool> hibernate(zoneRuntime& rt, server& zone, wallTime tick);

// Reports the NPCs of a sleeping zone without waking it: the stored ones
// marked present, or, never stored, those the content would spawn.
using dormantNPCVisit = std::function<void(std::uint32_t id, std::string_view name, bool alive, const vec3& position)>;
error visitDormantNPCs(const server& zone, const dormantNPCVisit& visit);

// Fills the population and checkpoint members of a zone's steps (wake-up,
// hibernation, periodic and final checkpoints) with the functions above.
void addPopulationSteps(zoneSteps& steps);

}  // namespace qv
