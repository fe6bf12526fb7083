#pragma once
// The coordinator of a change that spans zones, run inside a world operation
// (world operations run one at a time, so two changes never park zones
// against each other). It parks the zones involved one after another, hands
// each parked zone its preparation in turn, and finally sends every zone the
// one decision: none after the change's database batch committed, so that
// each zone applies its part; an error otherwise, so that none does. What is
// prepared and written is the operation's own; the zone side is
// world/zone_change.*.
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/zone_change.hpp"
#include "world/zone_runtime.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

class zoneChange {
 public:
  explicit zoneChange(const qv::clock& c = systemClock()) : clock_(&c) {}
  zoneChange(const zoneChange&) = delete;
  zoneChange& operator=(const zoneChange&) = delete;
  // Releases the zones still parked unapplied and waits for them.
  ~zoneChange();

  // Parks a zone with the plain participant command; `observe` leaves a
  // sleeping population asleep. None: parked, and kept in parking order.
  // Otherwise the zone's answer (a stopped zone: the closed-connection error)
  // and the zone is not kept.
  error park(std::shared_ptr<zoneRuntime> zone, bool observe = true);
  // The same with a command of the caller's, which calls takePart with `part`
  // on the zone task (or ends without doing so). Waits for whichever comes
  // first, the zone parked or the command's answer; in the latter case the
  // answer is returned (it may be none: see parked) and the zone is not kept.
  error park(std::shared_ptr<zoneRuntime> zone, std::shared_ptr<zoneParticipant> part,
             std::shared_ptr<zoneCommand> command, bool observe);

  bool parked(const zoneRuntime& zone) const;
  std::size_t size() const { return parked_.size(); }
  zoneRuntime& zone(std::size_t i) const { return *parked_.at(i).zone; }
  zoneParticipant& participant(std::size_t i) const { return *parked_.at(i).part; }

  // Hands `prepare` to the parked zone `i` and waits for its error.
  error prepare(std::size_t i, zonePrepare prepare);

  // Sends the decision (none: apply) to every parked zone in parking order,
  // releasing the unprepared ones, then waits for every zone's answer and
  // returns the answers in parking order. Only the first call does anything.
  std::vector<error> release(error decision);

  // How long the first parked zone was held: from the first park to the end
  // of the release (until now while it lasts). Zero before any park.
  nanoseconds stall() const;

 private:
  struct parkedZone {
    std::shared_ptr<zoneRuntime> zone;
    std::shared_ptr<zoneParticipant> part;
  };
  const qv::clock* clock_;
  std::vector<parkedZone> parked_;
  std::optional<steadyTime> started_, ended_;
  bool released_ = false;
};

}  // namespace qv
