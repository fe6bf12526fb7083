#pragma once
// The zone task's loop: its four tickers (checkpoint 1 s, zone crossings
// 100 ms, actions 250 ms, player movement 60 Hz), the requests it runs
// between them, the wake-up of a sleeping population, the hand-over of the
// directory's messages, and the final checkpoint at the stop. The steps come
// from the zone's `zoneSteps` (simulation/zone_steps.*; tests pass fakes).
#include "task/clock.hpp"
#include "world/zone_runtime.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace qv {

// Starts the task of `zone`: its players are announced in the first presence
// publication and the attacks on them counted. `missions` is the world
// directory's channel (absent outside a world runtime).
std::shared_ptr<zoneRuntime> newZoneRuntime(std::unique_ptr<server> zone, zoneSteps steps,
                                            std::shared_ptr<missionOperationChannel> missions = nullptr);

// Logs a step that started 100 ms or more after its tick or ran 100 ms or more.
void reportSimulationTick(const qv::clock& c, std::uint32_t playfield, std::string_view phase, steadyTime tick,
                          steadyTime start);

// The 250 ms step: the ten action steps of the zone's table, in order.
void advanceActions(server& zone, wallTime now);
// The parts of it named by the bits of `parts` (world/state.hpp,
// `actionSlice`): each character, fight and client of those parts has its
// steps, in the same order; with part 0 the steps that serve the zone as a
// whole run first. All parts together are the whole step.
void advanceActionParts(server& zone, wallTime now, std::uint32_t parts);

}  // namespace qv
