#pragma once
// The start-up read of the stored world with the steps of every subsystem
// wired in.
#include "simulation/player_load.hpp"
#include "world/state.hpp"
#include "task/error.hpp"

namespace qv {

// The subsystems' steps of the players' start-up read.
userLoadSteps startupLoadSteps();

}  // namespace qv
