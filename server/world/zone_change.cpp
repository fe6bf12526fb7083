#include "world/zone_change.hpp"

#include "world/state.hpp"

namespace qv {

namespace {

// A write that started before the zone was parked is finished first, so the
// change never overlaps a checkpoint of the same zone.
void finishCheckpointBeforeParking(server& zone) {
  zoneRuntime* rt = zone.zone;
  if (!rt || !rt->checkpointDone) return;
  error answer = rt->checkpointDone->get();
  if (rt->steps->finishCheckpoint) rt->steps->finishCheckpoint(*rt, zone, std::move(answer));
  rt->checkpoint.reset();
  rt->checkpointDone.reset();
}

}  // namespace

zonePartOutcome takePart(server& zone, zoneParticipant& part) {
  finishCheckpointBeforeParking(zone);
  part.held.close();
  const zonePrepare prepare = part.prepare.get();
  if (!prepare) return {false, part.decision.get()};
  result<zoneApply> apply = prepare(zone);
  error prepared = apply ? error{} : apply.error();
  part.prepared.set(prepared);
  error decision = part.decision.get();
  if (decision) return {false, std::move(decision)};
  // A zone that failed to prepare never applies, whatever it is told.
  if (prepared) return {false, std::move(prepared)};
  if (!*apply) return {true, {}};
  return {true, (*apply)()};
}

error zoneParked::execute(server& zone) {
  zonePartOutcome outcome = takePart(zone, *part);
  return outcome.applied ? outcome.err : error{};
}

}  // namespace qv
