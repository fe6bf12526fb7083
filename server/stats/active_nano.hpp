#pragma once
// One running nano effect on a character, and the time arithmetic of a
// running or paused effect. A zero `expiresAt` means the effect is paused and
// `remaining` holds its frozen remainder; likewise `nextTick` and `tickDelay`.
#include "task/clock.hpp"

#include <cstdint>

namespace qv {

struct activeNano {
  std::uint32_t program = 0;
  std::uint32_t caster = 0;
  nanoseconds remaining{0};
  wallTime expiresAt{};
  std::uint32_t ticksLeft = 0;
  wallTime nextTick{};
  nanoseconds tickDelay{0};
  bool operator==(const activeNano&) const = default;
};

// Time left at `now`: the frozen remainder while paused, else never below 0.
inline nanoseconds remainingAt(const activeNano& n, wallTime now) {
  if (n.expiresAt == wallTime{}) return n.remaining;
  nanoseconds left = n.expiresAt - now;
  return left < nanoseconds(0) ? nanoseconds(0) : left;
}

// Time to the next tick at `now`: 0 without ticks; negative when overdue.
inline nanoseconds tickDelayAt(const activeNano& n, wallTime now) {
  if (n.ticksLeft == 0) return nanoseconds(0);
  if (n.nextTick == wallTime{}) return n.tickDelay;
  return n.nextTick - now;
}

}  // namespace qv
