#pragma once
// Skill locks kept across restarts: the start-up load of the stored locks.
#include "world/state.hpp"
#include "task/error.hpp"

namespace qv {

// Reads every `skill_locks` row and records each lock that ends after now in
// its player's `skillLocks`; expired rows are skipped.
error loadSkillLocks(server& s);

}  // namespace qv
