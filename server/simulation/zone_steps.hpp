#pragma once
// The rules each zone task runs and what the world directory needs from the
// rules, each named once in the order the zone runs it. Tests build their own
// tables with fakes; the process uses these.
#include "world/world_runtime.hpp"
#include "world/zone_runtime.hpp"

namespace qv {

// Every step of a zone: the join, the leave and the dispatch of a world
// connection's messages, the vicinity lines, the 100 ms zone crossings, the
// 60 Hz player movement, the ten steps of the 250 ms tick in order, the NPC
// and pet timers, the population's wake-up and sleep and the checkpoints.
zoneSteps gameZoneSteps();

// The world runtime's table: the zones' steps.
worldHooks simulationHooks();

}  // namespace qv
