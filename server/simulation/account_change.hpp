#pragma once
// A browser account change across the live world, run inside one world
// operation: every zone that owns an affected character is held, one after
// another, from before the database transaction until it has applied the
// outcome; a character that moved meanwhile makes the change start over.
// The stored part is world/browser_account_write.*, the zone's part
// session/account_identities.*.
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/browser_account_write.hpp"
#include "world/world_runtime.hpp"

namespace qv {

struct server;

// The two-phase change through the zones of `world`. On success a created
// character has been handed to the directory and has arrived in its zone;
// a failure there is "publishing committed player N: ..." (the stored rows
// stay). `stall`, when given, receives how long the last attempt held its
// first zone.
error changeAccount(worldRuntime& world, worldCoordinator& coordinator, browserAccountChange& change,
                    nanoseconds* stall = nullptr);

// The change as the browser gateway runs it inside an account operation
// (accountOperation): through the zones when `s` has a world runtime,
// otherwise on the one loaded server before the simulation starts; then the
// browser streams of the characters involved end with 4001.
error applyBrowserAccountChange(server& s, worldCoordinator& coordinator, browserAccountChange& change);

}  // namespace qv
