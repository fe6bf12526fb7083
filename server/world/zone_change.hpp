#pragma once
// The zone side of a change that spans zones: a zone is parked by a command
// that holds its task (no tick, packet or other command runs there) from the
// moment it is parked until the one decision of the whole change has reached
// it. While parked it prepares its part on copies, changing nothing live and
// adding its database writes to whatever the change collects; it applies the
// part only when the change committed. The coordinator is the simulation
// layer's (simulation/zone_change.*).
#include "task/error.hpp"
#include "task/reply.hpp"
#include "task/signal.hpp"
#include "world/zone_runtime.hpp"

#include <functional>
#include <memory>

namespace qv {

struct server;

// One zone's apply step: runs on the zone task, only once the change committed.
using zoneApply = std::function<error()>;
// One zone's preparation: runs on the parked zone task, changes nothing live,
// adds its writes to what the change collects (the function captures where)
// and returns its apply step.
using zonePrepare = std::function<result<zoneApply>(server&)>;

// The hand-over record of one parked zone, shared by the coordinator and the
// command that holds the zone. Every slot takes one value.
struct zoneParticipant {
  qv::signal held;             // closed by the zone once it is parked
  reply<zonePrepare> prepare;  // the part to prepare; an empty function releases the zone unprepared
  reply<error> prepared;       // the preparation's error
  reply<error> decision;       // none: apply; an error: leave everything as it is
  reply<error> done;           // the holding command's answer (the zone request's reply)
};

// What became of a zone's part.
struct zonePartOutcome {
  bool applied = false;
  error err;  // applied: the apply step's error; otherwise why not (none when simply released)
};

// Takes part in a change from inside any zone command, on the zone task:
// finishes a checkpoint in flight, closes `held`, prepares what the coordinator
// hands over, and applies it when the decision is to commit. Returns only once
// the decision has come.
zonePartOutcome takePart(server& zone, zoneParticipant& part);

// The plain participant: parks the zone and answers the apply step's error
// (none when the zone did not apply anything).
class zoneParked final : public zoneCommand {
 public:
  explicit zoneParked(std::shared_ptr<zoneParticipant> p) : part(std::move(p)) {}
  error execute(server& zone) override;
  const std::shared_ptr<zoneParticipant> part;
};

}  // namespace qv
